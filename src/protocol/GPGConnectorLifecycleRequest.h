#pragma once

#include "platform/SecureBytes.h"
#include "protocol/GPGConnectorLifecycleParameters.h"
#include "protocol/GPGConnectorRequest.h"

#include <optional>
#include <string>

namespace ondrik {

// A private-key change as the lifecycle service takes it, from a request that prepares its
// confirmation or redeems one: the change, its key, the payload and the parameters.
struct GPGConnectorLifecycleRequest {
    // As the request names it, which need not be a change the table holds: the service
    // refuses what is not granted, by the name's capability.
    std::string operation;
    std::optional<std::string> fingerprint;
    std::optional<SecureBytes> data;
    GPGConnectorLifecycleParameters parameters;

    // operation is the request's own when it redeems a confirmation, and its
    // confirmationOperation when it prepares one.
    static GPGConnectorLifecycleRequest takenFrom(std::string operation,
                                                  GPGConnectorRequest& request);
};

} // namespace ondrik
