/*
 * Reads typed fields from a parsed JSON object and gathers at most one failure for the whole
 * object. Every typed getter goes through presentValue, which returns null once a failure is
 * recorded, so the getters after it do no more work and cannot replace the first message. The
 * required getters are built on the optional ones and differ only in recording a missing key.
 * Their fallback values are therefore meaningful only after failed() has been found false.
 */
#include "protocol/JsonObjectReader.h"

#include "protocol/Base64.h"
#include "protocol/ConnectorErrorCode.h"

#include <sodium.h>

namespace ondrik {

namespace {

// Every failure recorded here carries the invalidRequest cause, whichever field or rule it came
// from.
Error decodingError(std::string message) {
    return ConnectorErrorCodes::withCode(Error{decodingErrorDomain, 1, std::move(message)},
                                         ConnectorErrorCode::invalidRequest);
}

} // namespace

// The returned value keeps views into bytes for its strings and numbers, so bytes must stay alive
// and unchanged as long as the value is used.
Result<JsonValue> parseJsonObject(std::string_view bytes, const std::string& recordName) {
    auto value = JsonValue::parse(bytes);
    if (!value) {
        return fail(decodingError(recordName + ": the data is not valid JSON (" +
                                  value.error().message + ")"));
    }
    if (!value->isObject()) {
        return fail(decodingError(recordName + ": the JSON text is not an object"));
    }
    return value;
}

// Keeps a pointer to value, not a copy, so value must outlive the reader.
JsonObjectReader::JsonObjectReader(const JsonValue& value, std::string path)
    : object_(&value), path_(std::move(path)) {
    if (!value.isObject()) {
        // Uses path_, because path has already been moved from. The failure recorded here also
        // makes presentValue return before it searches the object.
        recordFailure(path_ + " must be a JSON object");
    }
}

std::string JsonObjectReader::pathOf(const char* key) const {
    return path_ + "." + key;
}

void JsonObjectReader::recordFailure(std::string message) {
    // Without this test a later, often consequent, failure would hide the one that caused it.
    if (!failure_) {
        failure_ = decodingError(std::move(message));
    }
}

void JsonObjectReader::recordTypeFailure(const char* key, const char* expected) {
    recordFailure(pathOf(key) + " must be " + expected);
}

const JsonValue* JsonObjectReader::presentValue(const char* key) {
    if (failed()) {
        return nullptr;
    }
    const JsonValue* value = object_->find(key);
    // Null is folded into absence here, so no getter has to treat it separately.
    return value == nullptr || value->isNull() ? nullptr : value;
}

const JsonValue* JsonObjectReader::requiredValue(const char* key) {
    const JsonValue* value = presentValue(key);
    if (value == nullptr) {
        // After an earlier failure the key may well be present, but recordFailure then drops this
        // message.
        recordFailure(pathOf(key) + " is required but missing");
    }
    return value;
}

std::optional<std::int64_t> JsonObjectReader::optionalInteger(const char* key) {
    const JsonValue* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Accepts a number by its value, not its spelling: 3.0 and 3e0 both give 3, while 3.5 is
    // refused.
    auto integer = value->exactInteger();
    if (!integer) {
        recordTypeFailure(key, "an integer");
    }
    return integer;
}

std::int64_t JsonObjectReader::requiredInteger(const char* key) {
    // A value of the wrong type passes the first test, then fails in optionalInteger and yields 0.
    return requiredValue(key) != nullptr ? optionalInteger(key).value_or(0) : 0;
}

std::optional<bool> JsonObjectReader::optionalBoolean(const char* key) {
    const JsonValue* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind() != JsonValue::Kind::boolean) {
        recordTypeFailure(key, "true or false");
        return std::nullopt;
    }
    return value->boolean();
}

bool JsonObjectReader::requiredBoolean(const char* key) {
    return requiredValue(key) != nullptr && optionalBoolean(key).value_or(false);
}

std::optional<std::string> JsonObjectReader::optionalString(const char* key) {
    const JsonValue* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind() != JsonValue::Kind::string) {
        recordTypeFailure(key, "a string");
        return std::nullopt;
    }
    return value->string();
}

std::string JsonObjectReader::requiredString(const char* key) {
    return requiredValue(key) != nullptr ? optionalString(key).value_or(std::string())
                                         : std::string();
}

std::optional<std::vector<std::string>> JsonObjectReader::optionalStrings(const char* key) {
    const JsonValue* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind() != JsonValue::Kind::array) {
        recordTypeFailure(key, "a list of strings");
        return std::nullopt;
    }
    std::vector<std::string> strings;
    strings.reserve(value->elements().size());
    for (const auto& element : value->elements()) {
        // One element of another type refuses the list. A null element does so too, as only the
        // whole value may be null.
        if (element.kind() != JsonValue::Kind::string) {
            recordTypeFailure(key, "a list of strings");
            return std::nullopt;
        }
        strings.push_back(element.string());
    }
    return strings;
}

std::vector<std::string> JsonObjectReader::requiredStrings(const char* key) {
    return requiredValue(key) != nullptr ? optionalStrings(key).value_or(std::vector<std::string>())
                                         : std::vector<std::string>();
}

void JsonObjectReader::refuseNul(const char* key, const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        recordFailure(pathOf(key) + " must not contain a NUL character");
    }
}

std::optional<std::string> JsonObjectReader::optionalStringWithoutNul(const char* key) {
    auto text = optionalString(key);
    if (text) {
        refuseNul(key, *text);
    }
    // An earlier failure also ends here as nullopt, so text with a NUL never reaches the caller.
    return failed() ? std::nullopt : text;
}

std::optional<std::vector<std::string>>
JsonObjectReader::optionalStringsWithoutNul(const char* key) {
    auto texts = optionalStrings(key);
    // An absent list becomes an empty one, and the loop does nothing.
    for (const auto& text : texts.value_or(std::vector<std::string>())) {
        refuseNul(key, text);
    }
    return failed() ? std::nullopt : texts;
}

std::optional<double> JsonObjectReader::optionalNumber(const char* key) {
    const JsonValue* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    auto number = value->number();
    if (!number) {
        recordTypeFailure(key, "a number");
    }
    return number;
}

std::optional<ConnectorDate> JsonObjectReader::optionalDate(const char* key) {
    const auto seconds = optionalNumber(key);
    // A present 0 is a date of its own and stays distinct from an absent key.
    return seconds ? std::optional(ConnectorDate{*seconds}) : std::nullopt;
}

ConnectorDate JsonObjectReader::requiredDate(const char* key) {
    return requiredValue(key) != nullptr ? optionalDate(key).value_or(ConnectorDate{})
                                         : ConnectorDate{};
}

// Base64 text needs no escapes, so the payload is normally decoded straight
// from the request bytes; a writer that escapes "/" costs one wiped copy.
std::optional<SecureBytes> JsonObjectReader::optionalBytes(const char* key) {
    const JsonValue* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind() != JsonValue::Kind::string) {
        recordTypeFailure(key, "Base64 text");
        return std::nullopt;
    }
    std::optional<SecureBytes> bytes;
    // With escapes such as "\/" the raw text is not yet Base64, so it has to be resolved into a
    // copy first.
    if (value->stringHasEscapes()) {
        std::string text = value->string();
        bytes = Base64::decode(text);
        // Must follow the decoding, which reads text. The string's destructor would free the
        // payload without clearing it, and sodium_memzero is not optimized away as a plain memset
        // may be.
        sodium_memzero(text.data(), text.size());
    } else {
        bytes = Base64::decode(value->rawString());
    }
    if (!bytes) {
        recordTypeFailure(key, "standard Base64 text");
    }
    return bytes;
}

} // namespace ondrik
