#include "handler/ConnectorEngine.h"

namespace ondrik {

ConnectorEngine ConnectorEngine::unavailable() {
    return ConnectorEngine{
        .isGPGMEAvailable = [] { return false; },
        .gpgmeVersion = [] { return std::optional<std::string>(); },
        .gpgVersion = [] { return std::optional<std::string>(); },
        .refreshEngineStatus = [] {},
    };
}

} // namespace ondrik
