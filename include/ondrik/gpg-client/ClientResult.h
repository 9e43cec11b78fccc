#pragma once

#include <ondrik/gpg-client/ClientError.h>
#include <utility>
#include <variant>

namespace ondrik {

// A call's value or its ClientError, like std::expected<T, ClientError>.
template <class T> class [[nodiscard]] ClientResult {
public:
    ClientResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    ClientResult(ClientError error) : state_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Only when has_value().
    [[nodiscard]] T& value() & { return std::get<0>(state_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only when !has_value().
    [[nodiscard]] const ClientError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, ClientError> state_;
};

// A call that gives nothing back but its success.
struct Done {};

} // namespace ondrik
