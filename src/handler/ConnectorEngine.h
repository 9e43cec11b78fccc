#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ondrik {

// What the handler asks of the GnuPG engine bridge. The bridge fills these
// in; tests give their own answers.
struct ConnectorEngine {
    std::function<bool()> isGPGMEAvailable;
    std::function<std::optional<std::string>()> gpgmeVersion;
    std::function<std::optional<std::string>()> gpgVersion;
    std::function<void()> refreshEngineStatus;

    // The GnuPG of this machine, through the engine bridge.
    static ConnectorEngine system();
    // No GPGME and no GnuPG: every engine query comes back empty.
    static ConnectorEngine unavailable();
};

} // namespace ondrik
