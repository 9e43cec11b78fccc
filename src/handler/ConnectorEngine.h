#pragma once

#include "gpgme/GPGMEHelper.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ondrik {

// What the handler asks of GnuPG: the engine's state for status, and the bridge the key
// operations and key changes run on. Tests give their own answers, and a bridge of their own
// or none.
struct ConnectorEngine {
    std::function<bool()> isGPGMEAvailable;
    std::function<std::optional<std::string>()> gpgmeVersion;
    std::function<std::optional<std::string>()> gpgVersion;
    std::function<void()> refreshEngineStatus;
    // Without one, every operation fails as it would without GnuPG.
    std::shared_ptr<GPGMEHelper> gnupg;

    // Everything answered by this bridge.
    static ConnectorEngine on(const std::shared_ptr<GPGMEHelper>& gnupg);
    // No GPGME and no GnuPG: every engine query comes back empty.
    static ConnectorEngine unavailable();
};

} // namespace ondrik
