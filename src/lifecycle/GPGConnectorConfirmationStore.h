#pragma once

#include "lifecycle/GPGConnectorMutationBinding.h"
#include "platform/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ondrik {

struct GPGConnectorConfirmationChallenge {
    std::string token;
    std::chrono::system_clock::time_point expiresAt;

    bool operator==(const GPGConnectorConfirmationChallenge&) const = default;
};

// toError uses the position as the error code, from 0 for invalidLifetime to 4 for
// bindingMismatch, so reordering changes the codes callers see.
enum class GPGConnectorConfirmationError {
    invalidLifetime,
    capacityExceeded,
    invalidOrConsumed,
    expired,
    bindingMismatch,
};

Error toError(GPGConnectorConfirmationError errorCase);

// Hands out short-lived, single-use tokens that each authorise one private-key
// change, so a change runs only after the user confirmed exactly that change.
class GPGConnectorConfirmationStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using TokenMaker = std::function<std::string()>;

    static constexpr const char* domain = "GPGConnectorConfirmationStore";

    // invalidLifetime also covers a maximumPending below 1.
    static Result<std::unique_ptr<GPGConnectorConfirmationStore>>
    create(double lifetimeSeconds, std::int64_t maximumPending, Clock now, TokenMaker makeToken);
    static std::unique_ptr<GPGConnectorConfirmationStore> makeDefault();

    // Two random version-4 UUIDs in upper-case text form, back to back.
    static std::string makeRandomToken();

    ~GPGConnectorConfirmationStore();
    GPGConnectorConfirmationStore(const GPGConnectorConfirmationStore&) = delete;
    GPGConnectorConfirmationStore& operator=(const GPGConnectorConfirmationStore&) = delete;

    Result<GPGConnectorConfirmationChallenge> issue(const GPGConnectorMutationBinding& binding);
    // Consumes the token whenever it is known, whatever the outcome.
    Result<void> redeem(const std::string& token, const GPGConnectorMutationBinding& binding);
    void discard(const std::string& token);
    // A token not yet redeemed, discarded or expired: someone may still confirm a change.
    bool hasPending();

private:
    struct Pending {
        GPGConnectorMutationBinding binding;
        std::chrono::system_clock::time_point expiresAt;
    };
    using PendingMap = std::map<std::string, Pending>;

    GPGConnectorConfirmationStore(std::chrono::system_clock::duration lifetime,
                                  std::size_t maximumPending, Clock now, TokenMaker makeToken);

    // The methods ending in Locked expect mutex_ to be held; the destructor calls one without it,
    // since no other thread may use the store by then.
    void purgeExpiredLocked(std::chrono::system_clock::time_point now);
    PendingMap::iterator eraseLocked(PendingMap::iterator entry);
    Pending takeLocked(PendingMap::iterator entry);

    // Above zero on both construction paths, which the overflow check in later relies on.
    const std::chrono::system_clock::duration lifetime_;
    const std::size_t maximumPending_;
    const Clock now_;
    const TokenMaker makeToken_;

    std::mutex mutex_;
    PendingMap pending_;
};

} // namespace ondrik
