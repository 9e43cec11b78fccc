/*
 * Moves the fingerprint, payload and lifecycle parameters out of a request, so the caller must not
 * read those members of it afterwards.
 */
#include "protocol/GPGConnectorLifecycleRequest.h"

#include <utility>

namespace ondrik {

GPGConnectorLifecycleRequest GPGConnectorLifecycleRequest::takenFrom(std::string operation,
                                                                     GPGConnectorRequest& request) {
    return {std::move(operation), std::move(request.fingerprint), std::move(request.data),
            std::move(static_cast<GPGConnectorLifecycleParameters&>(request))};
}

} // namespace ondrik
