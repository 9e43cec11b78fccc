#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ondrik {

// A failure carries the text the main application will see.
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string message;
    // The stable name of its cause that the main application switches on
    // ("connector.error.key_not_found"); empty where nobody named one.
    std::string errorCode = {};
    // GnuPG's own name for the error behind it ("GPG_ERR_UNUSABLE_PUBKEY"), where GnuPG gave one.
    std::string gnupgErrorCode = {};
    // Where a passphrase prompt could not open on the user's desktop session: the session's type
    // ("wayland") and the pinentry that failed on it; empty otherwise.
    std::string sessionType = {};
    std::string pinentryProgram = {};

    bool operator==(const Error&) const = default;
};

// Marks a value as the failure branch of a Result, like std::unexpected.
struct Failure {
    Error error;
};

inline Failure fail(Error error) {
    return Failure{std::move(error)};
}

// An error of another module's vocabulary, but not a Failure itself.
template <class E>
concept ConvertsToFailure =
    std::convertible_to<E, Failure> && !std::same_as<std::decay_t<E>, Failure>;

// A small stand-in for std::expected<T, Error>, which g++ 12 offers only in C++23.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure&& failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}
    // Error vocabularies of other modules convert to a Failure on return.
    // The constraint keeps Result itself out, so copies and moves are not hidden.
    template <ConvertsToFailure E>
    Result(E&& failure) // NOLINT(bugprone-forwarding-reference-overload)
        : Result(static_cast<Failure>(std::forward<E>(failure))) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure&& failure) : error_(std::move(failure.error)), failed_(true) {}
    // The constraint keeps Result itself out, so copies and moves are not hidden.
    template <ConvertsToFailure E>
    Result(E&& failure) // NOLINT(bugprone-forwarding-reference-overload)
        : Result(static_cast<Failure>(std::forward<E>(failure))) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

} // namespace ondrik
