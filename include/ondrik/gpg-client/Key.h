#pragma once

#include <chrono>
#include <cstdint>
#include <ondrik/gpg-client/KeyAttributes.h>
#include <optional>
#include <string>

namespace ondrik {

// One key of the user's keyring.
struct Key : KeyAttributes {
    std::chrono::sys_seconds creationDate;
    std::optional<std::chrono::sys_seconds> expirationDate;
    // Why the key was revoked, as its revocation says: the OpenPGP reason code and the owner's
    // explanation. Only findKey sets them, for a revoked key, when gpg gives them.
    std::optional<std::int64_t> revocationReason;
    std::optional<std::string> revocationExplanation;

    bool operator==(const Key&) const = default;
};

} // namespace ondrik
