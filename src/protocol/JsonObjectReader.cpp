#include "protocol/JsonObjectReader.h"

#include "protocol/Base64.h"

#include <cmath>
#include <limits>
#include <new>
#include <sodium.h>

namespace ondrik {

namespace {

Error decodingError(std::string message) {
    return Error{decodingErrorDomain, 1, std::move(message)};
}

// Integers must be exact: 2.0 is two, while 2.5, "2" and values beyond the
// signed 64-bit range are not integers.
std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        constexpr double limit = 9223372036854775808.0; // 2^63
        if (std::trunc(number) == number && number >= -limit && number < limit) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

// nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
std::string withoutLibraryPrefix(const char* text) {
    std::string message(text);
    if (!message.empty() && message.front() == '[') {
        const auto end = message.find("] ");
        if (end != std::string::npos) {
            message.erase(0, end + 2);
        }
    }
    return message;
}

} // namespace

Result<nlohmann::json> parseJson(std::string_view bytes, const std::string& recordName) {
    try {
        auto value = nlohmann::json::parse(bytes.begin(), bytes.end());
        if (!value.is_object()) {
            return fail(decodingError(recordName + ": the JSON text is not an object"));
        }
        return value;
    } catch (const nlohmann::json::exception& exception) {
        return fail(decodingError(recordName + ": the data is not valid JSON (" +
                                  withoutLibraryPrefix(exception.what()) + ")"));
    } catch (const std::bad_alloc&) {
        return fail(decodingError(recordName + ": not enough memory to read the request"));
    }
}

JsonObjectReader::JsonObjectReader(nlohmann::json& value, std::string path)
    : object_(&value), path_(std::move(path)) {
    if (!value.is_object()) {
        recordFailure(path_ + " must be a JSON object");
    }
}

std::string JsonObjectReader::pathOf(const char* key) const {
    return path_ + "." + key;
}

void JsonObjectReader::recordFailure(std::string message) {
    if (!failure_) {
        failure_ = decodingError(std::move(message));
    }
}

void JsonObjectReader::recordTypeFailure(const char* key, const char* expected) {
    recordFailure(pathOf(key) + " must be " + expected);
}

nlohmann::json* JsonObjectReader::presentValue(const char* key) {
    if (failed()) {
        return nullptr;
    }
    const auto found = object_->find(key);
    if (found == object_->end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

std::optional<nlohmann::json*> JsonObjectReader::requiredValue(const char* key) {
    nlohmann::json* value = presentValue(key);
    if (value == nullptr) {
        recordFailure(pathOf(key) + " is required but missing");
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> JsonObjectReader::optionalInteger(const char* key) {
    const nlohmann::json* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    auto integer = exactInteger(*value);
    if (!integer) {
        recordTypeFailure(key, "an integer");
    }
    return integer;
}

std::int64_t JsonObjectReader::requiredInteger(const char* key) {
    if (!requiredValue(key)) {
        return 0;
    }
    return optionalInteger(key).value_or(0);
}

std::optional<bool> JsonObjectReader::optionalBoolean(const char* key) {
    const nlohmann::json* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        recordTypeFailure(key, "true or false");
        return std::nullopt;
    }
    return value->get<bool>();
}

bool JsonObjectReader::requiredBoolean(const char* key) {
    if (!requiredValue(key)) {
        return false;
    }
    return optionalBoolean(key).value_or(false);
}

std::optional<std::string> JsonObjectReader::optionalString(const char* key) {
    const nlohmann::json* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        recordTypeFailure(key, "a string");
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::string JsonObjectReader::requiredString(const char* key) {
    if (!requiredValue(key)) {
        return {};
    }
    return optionalString(key).value_or(std::string());
}

std::optional<std::vector<std::string>> JsonObjectReader::optionalStrings(const char* key) {
    const nlohmann::json* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_array()) {
        recordTypeFailure(key, "a list of strings");
        return std::nullopt;
    }
    std::vector<std::string> strings;
    strings.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_string()) {
            recordTypeFailure(key, "a list of strings");
            return std::nullopt;
        }
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

std::vector<std::string> JsonObjectReader::requiredStrings(const char* key) {
    if (!requiredValue(key)) {
        return {};
    }
    return optionalStrings(key).value_or(std::vector<std::string>());
}

std::optional<double> JsonObjectReader::optionalNumber(const char* key) {
    const nlohmann::json* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_number()) {
        recordTypeFailure(key, "a number");
        return std::nullopt;
    }
    return value->get<double>();
}

std::optional<ConnectorDate> JsonObjectReader::optionalDate(const char* key) {
    const auto seconds = optionalNumber(key);
    if (!seconds) {
        return std::nullopt;
    }
    return ConnectorDate{*seconds};
}

ConnectorDate JsonObjectReader::requiredDate(const char* key) {
    if (!requiredValue(key)) {
        return {};
    }
    return optionalDate(key).value_or(ConnectorDate{});
}

std::optional<SecureBytes> JsonObjectReader::optionalBytes(const char* key) {
    nlohmann::json* value = presentValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        recordTypeFailure(key, "Base64 text");
        return std::nullopt;
    }
    auto& text = value->get_ref<std::string&>();
    auto bytes = Base64::decode(text);
    sodium_memzero(text.data(), text.size());
    std::string().swap(text);
    if (!bytes) {
        recordTypeFailure(key, "standard Base64 text");
    }
    return bytes;
}

} // namespace ondrik
