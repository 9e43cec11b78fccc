#pragma once

#include "protocol/GPGConnectorLifecycleParameters.h"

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
    GPGConnectorLifecycleParameters parameters;

    bool operator==(const GPGConnectorMutationBinding&) const = default;
};

} // namespace ondrik
