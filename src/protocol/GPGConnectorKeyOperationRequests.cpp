/*
 * Each takenFrom moves an operation's fields out of the decoded request into a smaller struct,
 * leaving the source fields moved-from. A request should therefore be taken from once, and its
 * moved fields not read afterwards.
 */
#include "protocol/GPGConnectorKeyOperationRequests.h"

#include <utility>

namespace ondrik {

GPGConnectorKeyRequest GPGConnectorKeyRequest::takenFrom(GPGConnectorRequest& request) {
    return {std::move(request.fingerprint)};
}

GPGConnectorPayloadRequest GPGConnectorPayloadRequest::takenFrom(GPGConnectorRequest& request) {
    return {std::move(request.data)};
}

GPGConnectorEncryptRequest GPGConnectorEncryptRequest::takenFrom(GPGConnectorRequest& request) {
    return {std::move(request.data), std::move(request.recipientFingerprints),
            std::move(request.signerFingerprint), request.armor};
}

GPGConnectorSignRequest GPGConnectorSignRequest::takenFrom(GPGConnectorRequest& request) {
    // Values are matched to members by position, so this order must follow the struct's:
    // signerFingerprint and signatureKind are both optional strings, and swapping them would still
    // compile.
    return {std::move(request.data), std::move(request.signerFingerprint),
            std::move(request.signatureKind), request.textMode};
}

GPGConnectorVerifyRequest GPGConnectorVerifyRequest::takenFrom(GPGConnectorRequest& request) {
    return {std::move(request.data), std::move(request.signatureKind),
            std::move(request.signature)};
}

} // namespace ondrik
