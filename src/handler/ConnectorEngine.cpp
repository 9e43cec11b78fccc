#include "handler/ConnectorEngine.h"

#include "gpgme/GPGMEHelper.h"

namespace ondrik {

ConnectorEngine ConnectorEngine::system() {
    return ConnectorEngine{
        .isGPGMEAvailable = [] { return GPGMEHelper::isGPGMEAvailable(); },
        .gpgmeVersion = [] { return GPGMEHelper::gpgmeVersion(); },
        .gpgVersion = [] { return GPGMEHelper::gpgVersion(); },
        .refreshEngineStatus = [] { GPGMEHelper::refreshEngineStatus(); },
    };
}

ConnectorEngine ConnectorEngine::unavailable() {
    return ConnectorEngine{
        .isGPGMEAvailable = [] { return false; },
        .gpgmeVersion = [] { return std::optional<std::string>(); },
        .gpgVersion = [] { return std::optional<std::string>(); },
        .refreshEngineStatus = [] {},
    };
}

} // namespace ondrik
