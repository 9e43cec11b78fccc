#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorDate.h"
#include "protocol/JsonValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// Reads the fields of one JSON object by the wire rules: a missing key and
// null both mean absent, unknown keys are ignored, and any present value of
// the wrong type fails the whole record. The first failure sticks; later
// reads return empty values so a decoder can read every field and check once.
class JsonObjectReader {
public:
    // path names the object in failure texts ("GPGConnectorResponse.keys[2]").
    JsonObjectReader(const JsonValue& value, std::string path);

    std::int64_t requiredInteger(const char* key);
    std::optional<std::int64_t> optionalInteger(const char* key);
    bool requiredBoolean(const char* key);
    std::optional<bool> optionalBoolean(const char* key);
    std::string requiredString(const char* key);
    std::optional<std::string> optionalString(const char* key);
    std::vector<std::string> requiredStrings(const char* key);
    std::optional<std::vector<std::string>> optionalStrings(const char* key);
    // For text handed to GnuPG, whose C strings would silently end at a NUL.
    std::optional<std::string> optionalStringWithoutNul(const char* key);
    std::optional<std::vector<std::string>> optionalStringsWithoutNul(const char* key);
    std::optional<double> optionalNumber(const char* key);
    ConnectorDate requiredDate(const char* key);
    std::optional<ConnectorDate> optionalDate(const char* key);
    std::optional<SecureBytes> optionalBytes(const char* key);

    // The value at key when it is present and no failure happened yet.
    const JsonValue* presentValue(const char* key);
    const JsonValue* requiredValue(const char* key);
    std::string pathOf(const char* key) const;
    void recordFailure(std::string message);

    bool failed() const { return failure_.has_value(); }
    const Error& failure() const { return *failure_; }

private:
    void recordTypeFailure(const char* key, const char* expected);
    void refuseNul(const char* key, const std::string& text);

    const JsonValue* object_ = nullptr;
    std::string path_;
    std::optional<Error> failure_;
};

// Parses bytes as one JSON object; the failure text names the record.
Result<JsonValue> parseJsonObject(std::string_view bytes, const std::string& recordName);

inline constexpr const char* decodingErrorDomain = "GPGConnectorDecoding";

} // namespace ondrik
