#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorOperation.h"
#include "protocol/GPGConnectorLifecycleParameters.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondrik {

class JsonObjectReader;
class JsonWriter;

// One call from Ondrik. Field order follows the wire record, whose last fields are the
// lifecycle parameters: held as a base, they read as the flat record the wire has.
struct GPGConnectorRequest : GPGConnectorLifecycleParameters {
    std::int64_t protocolVersion = 0;
    std::optional<std::int64_t> minimumProtocolVersion;
    std::optional<std::int64_t> maximumProtocolVersion;
    std::optional<std::vector<std::string>> requiredCapabilities;
    std::string operation;
    std::optional<SecureBytes> data;
    std::optional<SecureBytes> signature;
    std::optional<std::vector<std::string>> recipientFingerprints;
    std::optional<std::string> signerFingerprint;
    std::optional<std::string> fingerprint;
    std::optional<bool> armor;
    std::optional<bool> textMode;
    std::optional<std::string> signatureKind;
    std::optional<std::string> destructiveConfirmationToken;
    std::optional<std::string> confirmationOperation;

    // The operation the request names, when the table holds one of that name.
    std::optional<ConnectorOperation> knownOperation() const {
        return ConnectorOperations::named(operation);
    }
    const GPGConnectorLifecycleParameters& lifecycleParameters() const { return *this; }

    static Result<GPGConnectorRequest> decode(std::span<const std::uint8_t> bytes);
    Result<SecureBytes> encode() const;

    static GPGConnectorRequest read(JsonObjectReader& reader);
    void write(JsonWriter& writer) const;
};

} // namespace ondrik
