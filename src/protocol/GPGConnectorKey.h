#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorDate.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondrik {

class JsonObjectReader;
class JsonWriter;

// One key as Ondrik sees it. Field order follows the wire record.
struct GPGConnectorKey {
    std::string fingerprint;
    std::string keyID;
    std::optional<std::vector<std::string>> keyIdentifiers;
    std::vector<std::string> userIDs;
    std::string algorithm;
    std::int64_t keySize = 0;
    ConnectorDate creationDate;
    std::optional<ConnectorDate> expirationDate;
    bool hasSecretKey = false;
    bool isRevoked = false;
    bool isExpired = false;
    bool isDisabled = false;
    bool isInvalid = false;
    bool canEncrypt = false;
    bool canSign = false;
    std::int64_t validity = 0;
    // Why the key was revoked, as its revocation says: the OpenPGP reason code and the
    // owner's explanation. Only findKey sets them, for a revoked key, when gpg gives them.
    std::optional<std::int64_t> revocationReason;
    std::optional<std::string> revocationExplanation;

    bool operator==(const GPGConnectorKey&) const = default;

    static Result<GPGConnectorKey> decode(std::span<const std::uint8_t> bytes);
    Result<SecureBytes> encode() const;

    static GPGConnectorKey read(JsonObjectReader& reader);
    void write(JsonWriter& writer) const;
};

} // namespace ondrik
