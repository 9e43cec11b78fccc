/*
 * Keeps the pending confirmations in a map from token to binding and expiry time. Issuing adds an
 * entry; redeeming, discarding, expiry and destruction remove one, and each removal goes through
 * takeLocked, which wipes the stored token. One mutex guards the map, and the methods ending in
 * Locked expect the caller to hold it. Expired entries are cleared when a token is issued or when
 * pending ones are asked about, not by a timer.
 */
#include "lifecycle/GPGConnectorConfirmationStore.h"

#include "protocol/ConnectorErrorCode.h"
#include "protocol/ConnectorLimits.h"

#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <sodium.h>
#include <utility>

namespace ondrik {

namespace {

using std::chrono::system_clock;

// Bounds the retries in issue, so a token maker that keeps returning unusable tokens ends in an
// error instead of an endless loop.
constexpr int tokenAttempts = 4;
constexpr std::size_t uuidByteCount = 16;
constexpr std::size_t uuidTextLength = 36;

const char* messageOf(GPGConnectorConfirmationError errorCase) {
    using Case = GPGConnectorConfirmationError;
    switch (errorCase) {
    case Case::invalidLifetime:
        return "The connector confirmation lifetime is invalid.";
    case Case::capacityExceeded:
        return "Too many OpenPGP confirmations are pending.";
    case Case::invalidOrConsumed:
        return "The OpenPGP confirmation is invalid or was already used.";
    case Case::expired:
        return "The OpenPGP confirmation expired.";
    case Case::bindingMismatch:
        return "The OpenPGP confirmation does not match this operation and key.";
    }
    // Reached only by a value outside the enumeration; there is no default label, so a compiler
    // can warn when a new case is not handled.
    return "";
}

// The wire code is coarser than the error itself: a bad lifetime and an unknown token share
// confirmationInvalid, and only the message and number tell them apart.
ConnectorErrorCode codeOf(GPGConnectorConfirmationError errorCase) {
    using Case = GPGConnectorConfirmationError;
    switch (errorCase) {
    case Case::invalidLifetime:
    case Case::invalidOrConsumed:
        return ConnectorErrorCode::confirmationInvalid;
    case Case::capacityExceeded:
        return ConnectorErrorCode::tooManyConfirmations;
    case Case::expired:
        return ConnectorErrorCode::confirmationExpired;
    case Case::bindingMismatch:
        return ConnectorErrorCode::confirmationMismatch;
    }
    return ConnectorErrorCode::confirmationInvalid;
}

Failure failWith(GPGConnectorConfirmationError errorCase) {
    return fail(toError(errorCase));
}

// Out of the clock's range the conversion would be undefined, and under one
// tick every token would be born expired, so both count as invalid.
std::optional<system_clock::duration> clockDuration(double seconds) {
    if (!std::isfinite(seconds) || !(seconds > 0)) {
        return std::nullopt;
    }
    const std::chrono::duration<double> asDouble(seconds);
    // Equality is refused too, because the clock's maximum can round up when it becomes a double,
    // and a value equal to it might no longer fit.
    if (asDouble >= std::chrono::duration<double>(system_clock::duration::max())) {
        return std::nullopt;
    }
    const auto converted = std::chrono::duration_cast<system_clock::duration>(asDouble);
    // The cast truncates towards zero: on a clock with nanosecond ticks, 1e-10 seconds becomes 0
    // ticks and is refused.
    if (converted <= system_clock::duration::zero()) {
        return std::nullopt;
    }
    return converted;
}

// Saturates rather than overflowing when a long lifetime meets a late clock.
system_clock::time_point later(system_clock::time_point start, system_clock::duration span) {
    // The span is subtracted from the maximum rather than added to the start, as the addition
    // itself could overflow. This relies on the span being positive, which clockDuration ensures
    // for create.
    if (start > system_clock::time_point::max() - span) {
        return system_clock::time_point::max();
    }
    return start + span;
}

bool hasTokenLength(const std::string& token) {
    return token.size() >= ConnectorLimits::minimumTokenBytes &&
           token.size() <= ConnectorLimits::maximumTokenBytes;
}

// Uses sodium_memzero because a compiler may drop an ordinary clearing of memory that is not read
// again.
void wipe(std::string& secret) {
    sodium_memzero(secret.data(), secret.size());
}

void appendRandomUUID(std::string& text) {
    static constexpr std::array<char, 16> hexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                       '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::array<std::uint8_t, uuidByteCount> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Sets the version and variant bits of a version 4 UUID. The high half of byte 6 becomes 4, so
    // 0xAB turns into 0x4B, and the top two bits of byte 8 become 10, so 0xFF turns into 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0FU) | 0x40U);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3FU) | 0x80U);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // The hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
        // digits: 32 digits and 4 hyphens, 36 characters.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(hexDigits[bytes[index] >> 4U]);
        text.push_back(hexDigits[bytes[index] & 0x0FU]);
    }
    sodium_memzero(bytes.data(), bytes.size());
}

} // namespace

Error toError(GPGConnectorConfirmationError errorCase) {
    // The error number is the position in the enumeration, from 0 for invalidLifetime to 4 for
    // bindingMismatch, so reordering the cases changes the numbers reported.
    return ConnectorErrorCodes::withCode(Error{GPGConnectorConfirmationStore::domain,
                                               static_cast<std::int64_t>(errorCase),
                                               messageOf(errorCase)},
                                         codeOf(errorCase));
}

GPGConnectorConfirmationStore::GPGConnectorConfirmationStore(system_clock::duration lifetime,
                                                             std::size_t maximumPending, Clock now,
                                                             TokenMaker makeToken)
    : lifetime_(lifetime), maximumPending_(maximumPending), now_(std::move(now)),
      makeToken_(std::move(makeToken)) {}

GPGConnectorConfirmationStore::~GPGConnectorConfirmationStore() {
    // No lock is taken: no other thread may still be using the store when it is destroyed. The
    // entries are erased one by one so that each token is wiped.
    auto entry = pending_.begin();
    while (entry != pending_.end()) {
        entry = eraseLocked(entry);
    }
}

Result<std::unique_ptr<GPGConnectorConfirmationStore>>
GPGConnectorConfirmationStore::create(double lifetimeSeconds, std::int64_t maximumPending,
                                      Clock now, TokenMaker makeToken) {
    const auto lifetime = clockDuration(lifetimeSeconds);
    // A limit below one is reported as invalidLifetime as well. The check also keeps a negative
    // number from turning into a huge size in the cast below.
    if (!lifetime || maximumPending < 1) {
        return failWith(GPGConnectorConfirmationError::invalidLifetime);
    }
    return std::unique_ptr<GPGConnectorConfirmationStore>(new GPGConnectorConfirmationStore(
        *lifetime, static_cast<std::size_t>(maximumPending), std::move(now), std::move(makeToken)));
}

std::unique_ptr<GPGConnectorConfirmationStore> GPGConnectorConfirmationStore::makeDefault() {
    return std::unique_ptr<GPGConnectorConfirmationStore>(new GPGConnectorConfirmationStore(
        std::chrono::seconds(ConnectorLimits::confirmationSeconds),
        ConnectorLimits::pendingConfirmations, [] { return system_clock::now(); },
        makeRandomToken));
}

std::string GPGConnectorConfirmationStore::makeRandomToken() {
    // Runs once, on the first call, and later calls reuse the outcome. sodium_init returns 1 when
    // the library was already initialised, so only a negative result is a failure.
    static const bool sodiumReady = sodium_init() >= 0;
    // An empty token is refused by issue, so a broken random source fails there.
    if (!sodiumReady) {
        return {};
    }
    std::string token;
    // Reserved up front so growing never leaves an unwiped copy behind.
    token.reserve(2 * uuidTextLength);
    appendRandomUUID(token);
    appendRandomUUID(token);
    return token;
}

Result<GPGConnectorConfirmationChallenge>
GPGConnectorConfirmationStore::issue(const GPGConnectorMutationBinding& binding) {
    const std::lock_guard lock(mutex_);
    const auto issuedAt = now_();
    // Purging first keeps expired tokens from using up the limit. The clock and the token maker
    // both run under the lock, so neither may call back into this store.
    purgeExpiredLocked(issuedAt);
    if (pending_.size() >= maximumPending_) {
        return failWith(GPGConnectorConfirmationError::capacityExceeded);
    }
    const auto expiresAt = later(issuedAt, lifetime_);
    for (int attempt = 0; attempt < tokenAttempts; ++attempt) {
        std::string token = makeToken_();
        if (hasTokenLength(token) && !pending_.contains(token)) {
            // The map gets its own copy of the token, since the original moves into the challenge.
            // A rejected token is wiped instead before the next attempt.
            pending_.emplace(token, Pending{binding, expiresAt});
            return GPGConnectorConfirmationChallenge{std::move(token), expiresAt};
        }
        wipe(token);
    }
    return failWith(GPGConnectorConfirmationError::capacityExceeded);
}

Result<void> GPGConnectorConfirmationStore::redeem(const std::string& token,
                                                   const GPGConnectorMutationBinding& binding) {
    std::unique_lock lock(mutex_);
    const auto entry = pending_.find(token);
    if (entry == pending_.end()) {
        return failWith(GPGConnectorConfirmationError::invalidOrConsumed);
    }
    // The entry leaves the map before it is judged, so an expired or mismatched token cannot be
    // tried again, and of two threads with the same token only one finds it.
    const Pending taken = takeLocked(entry);
    const auto redeemedAt = now_();
    lock.unlock();

    // A token is expired from the exact moment of expiresAt on, the same rule that
    // purgeExpiredLocked applies.
    if (taken.expiresAt <= redeemedAt) {
        return failWith(GPGConnectorConfirmationError::expired);
    }
    if (taken.binding != binding) {
        return failWith(GPGConnectorConfirmationError::bindingMismatch);
    }
    return {};
}

void GPGConnectorConfirmationStore::discard(const std::string& token) {
    const std::lock_guard lock(mutex_);
    const auto entry = pending_.find(token);
    if (entry != pending_.end()) {
        eraseLocked(entry);
    }
}

bool GPGConnectorConfirmationStore::hasPending() {
    const std::lock_guard lock(mutex_);
    purgeExpiredLocked(now_());
    return !pending_.empty();
}

void GPGConnectorConfirmationStore::purgeExpiredLocked(system_clock::time_point now) {
    auto entry = pending_.begin();
    while (entry != pending_.end()) {
        entry = entry->second.expiresAt <= now ? eraseLocked(entry) : std::next(entry);
    }
}

GPGConnectorConfirmationStore::PendingMap::iterator
GPGConnectorConfirmationStore::eraseLocked(PendingMap::iterator entry) {
    // Taken before the extraction, which makes the iterator to the removed entry useless for
    // stepping on; iterators to other map entries stay valid.
    const auto next = std::next(entry);
    takeLocked(entry);
    return next;
}

// Map keys are const in place; an extracted node lets the token be wiped
// before its memory is released.
GPGConnectorConfirmationStore::Pending
GPGConnectorConfirmationStore::takeLocked(PendingMap::iterator entry) {
    auto node = pending_.extract(entry);
    wipe(node.key());
    Pending taken = std::move(node.mapped());
    return taken;
}

} // namespace ondrik
