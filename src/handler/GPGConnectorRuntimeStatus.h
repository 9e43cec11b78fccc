#pragma once

#include <optional>
#include <string>

namespace ondrik {

// GPGME and GnuPG as one runtime-status refresh found them.
struct GPGConnectorRuntimeStatus {
    bool isGPGMEAvailable = false;
    std::optional<std::string> gpgmeVersion;
    std::optional<std::string> gpgVersion;

    bool operator==(const GPGConnectorRuntimeStatus&) const = default;
};

} // namespace ondrik
