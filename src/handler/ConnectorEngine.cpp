/*
 * Builds the two sets of answers a handler can run on: one whose functions forward to a
 * GPGMEHelper, and one that reports no GnuPG at all.
 */
#include "handler/ConnectorEngine.h"

namespace ondrik {

// gnupg must not be null, since the lambdas call through it. Each holds its own shared pointer,
// which keeps the bridge alive.
ConnectorEngine ConnectorEngine::on(const std::shared_ptr<GPGMEHelper>& gnupg) {
    return ConnectorEngine{
        .isGPGMEAvailable = [gnupg] { return gnupg->isGPGMEAvailable(); },
        .gpgmeVersion = [gnupg] { return gnupg->gpgmeVersion(); },
        .gpgVersion = [gnupg] { return gnupg->engine().version(); },
        .refreshEngineStatus = [gnupg] { gnupg->engine().refresh(); },
        .gnupg = gnupg,
    };
}

ConnectorEngine ConnectorEngine::unavailable() {
    return ConnectorEngine{
        .isGPGMEAvailable = [] { return false; },
        .gpgmeVersion = [] { return std::optional<std::string>(); },
        .gpgVersion = [] { return std::optional<std::string>(); },
        .refreshEngineStatus = [] {},
        .gnupg = nullptr,
    };
}

} // namespace ondrik
