#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrik {

// A strictly parsed JSON value (RFC 8259, UTF-8 only, no name twice in an object). Strings and
// numbers are views into the parsed text, which must outlive the value: a request's multi-megabyte
// payload is then never copied before it is decoded.
class JsonValue {
public:
    enum class Kind { null, boolean, number, string, array, object };

    static constexpr std::size_t maximumDepth = 512;

    static Result<JsonValue> parse(std::string_view text);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::null; }
    bool isObject() const { return kind_ == Kind::object; }

    bool boolean() const { return boolean_; }

    // Numbers that are whole and within the signed 64-bit range: 2 and 2.0
    // are integers, 2.5 and 1e19 are not.
    std::optional<std::int64_t> exactInteger() const;
    std::optional<double> number() const;

    // The string with its escapes resolved.
    std::string string() const;
    // The text between the quotes, usable as is when it has no escapes.
    std::string_view rawString() const { return text_; }
    bool stringHasEscapes() const { return hasEscapes_; }

    const std::vector<JsonValue>& elements() const { return elements_; }
    // The member named key; parsing refuses an object that names one twice.
    const JsonValue* find(std::string_view key) const;
    const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

private:
    friend class JsonParser;

    Kind kind_ = Kind::null;
    bool boolean_ = false;
    bool hasEscapes_ = false;
    std::string_view text_;
    std::vector<JsonValue> elements_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};

} // namespace ondrik
