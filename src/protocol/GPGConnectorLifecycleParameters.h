#pragma once

#include "protocol/ConnectorDate.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ondrik {

class JsonObjectReader;
class JsonWriter;

// What a private-key change is to do beyond the key it names: the request carries these, and a
// confirmation binds every one of them. Field order follows the wire record, where they are the
// request's last fields.
struct GPGConnectorLifecycleParameters {
    std::optional<std::int64_t> revocationReason;
    std::optional<std::string> explanation;
    std::optional<ConnectorDate> expiresAt;
    std::optional<std::string> subkeyKind;
    std::optional<double> lifetime;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> userID;

    // Texts arrive as UTF-8 exactly as sent, so byte equality is the comparison.
    bool operator==(const GPGConnectorLifecycleParameters&) const = default;

    // The fields within the object of the record that holds them.
    static GPGConnectorLifecycleParameters readFields(JsonObjectReader& reader);
    void writeFields(JsonWriter& writer) const;
};

} // namespace ondrik
