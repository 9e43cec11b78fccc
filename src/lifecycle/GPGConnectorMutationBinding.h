#pragma once

#include "protocol/ConnectorDate.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ondrik {

// Everything a confirmation token vouches for. Redeeming it for any other
// operation, key or argument must fail, so every field takes part in equality.
struct GPGConnectorMutationBinding {
    std::string operation;
    std::string fingerprint;
    std::optional<std::array<std::uint8_t, 32>> payloadDigest;
    std::optional<std::int64_t> revocationReason;
    std::optional<std::string> explanation;
    std::optional<ConnectorDate> expiresAt;
    std::optional<std::string> subkeyKind;
    std::optional<double> lifetime;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> userID;

    // Request texts arrive as UTF-8 exactly as sent, so byte equality is the comparison.
    bool operator==(const GPGConnectorMutationBinding&) const = default;
};

} // namespace ondrik
