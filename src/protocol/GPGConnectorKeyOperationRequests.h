#pragma once

#include "platform/SecureBytes.h"
#include "protocol/GPGConnectorRequest.h"

#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// The request as each key and message operation takes it: the fields its row of the operation
// table names, moved out of the decoded request once it is dispatched, and nothing else. Each
// operation checks their presence itself, in its own order. listKeys and status take none.

// findKey and exportPublicKey.
struct GPGConnectorKeyRequest {
    std::optional<std::string> fingerprint;

    static GPGConnectorKeyRequest takenFrom(GPGConnectorRequest& request);
};

// importPublicKey and decrypt.
struct GPGConnectorPayloadRequest {
    std::optional<SecureBytes> data;

    static GPGConnectorPayloadRequest takenFrom(GPGConnectorRequest& request);
};

struct GPGConnectorEncryptRequest {
    std::optional<SecureBytes> data;
    std::optional<std::vector<std::string>> recipientFingerprints;
    std::optional<std::string> signerFingerprint;
    std::optional<bool> armor;

    static GPGConnectorEncryptRequest takenFrom(GPGConnectorRequest& request);
};

struct GPGConnectorSignRequest {
    std::optional<SecureBytes> data;
    std::optional<std::string> signerFingerprint;
    std::optional<std::string> signatureKind;
    std::optional<bool> textMode;

    static GPGConnectorSignRequest takenFrom(GPGConnectorRequest& request);
};

struct GPGConnectorVerifyRequest {
    std::optional<SecureBytes> data;
    std::optional<std::string> signatureKind;
    std::optional<SecureBytes> signature;

    static GPGConnectorVerifyRequest takenFrom(GPGConnectorRequest& request);
};

} // namespace ondrik
