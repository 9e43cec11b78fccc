#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorDate.h"
#include "protocol/GPGConnectorKeyAttributes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondrik {

class JsonObjectReader;
class JsonWriter;

// One key as Ondrik sees it: its attributes and its dates in the wire's form. The record
// writes its fields in the wire's order, the dates after keySize.
struct GPGConnectorKey : GPGConnectorKeyAttributes {
    ConnectorDate creationDate;
    std::optional<ConnectorDate> expirationDate;
    // Why the key was revoked, as its revocation says: the OpenPGP reason code and the
    // owner's explanation. Only findKey sets them, for a revoked key, when gpg gives them.
    std::optional<std::int64_t> revocationReason;
    std::optional<std::string> revocationExplanation;

    // Dates are compared as exact doubles, with no tolerance for rounding.
    bool operator==(const GPGConnectorKey&) const = default;

    static Result<GPGConnectorKey> decode(std::span<const std::uint8_t> bytes);
    Result<SecureBytes> encode() const;

    static GPGConnectorKey read(JsonObjectReader& reader);
    void write(JsonWriter& writer) const;
};

} // namespace ondrik
