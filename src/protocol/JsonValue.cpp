/*
 * Parses JSON text in one pass into a tree of JsonValue nodes. String and number nodes keep views
 * into the caller's text, which must outlive the tree, while member names are copied. The parser
 * checks escapes, UTF-8 and number ranges as it goes, so the accessors can convert later, on
 * demand, without reporting malformed text. Each parse step advances a shared position and returns
 * false on a fault. The first fault and its byte offset are kept, and parseDocument turns them
 * into the error.
 */
#include "protocol/JsonValue.h"

#include "platform/Utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ondrik {

namespace {

// Where a run of printable ASCII other than '"' and '\\' ends, eight bytes at a time: nearly all
// of a large request is the Base64 of its payload, and each of these bytes needs no check.
std::size_t endOfPlainText(std::string_view text, std::size_t position) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highBits = 0x8080808080808080;
    // Exact for the whole word: set when some byte is below limit (limit at most 0x80).
    const auto anyByteBelow = [](std::uint64_t word, std::uint64_t limit) {
        // The last two masks keep only the top bit of bytes that had it clear. With limit 0x20,
        // 0x0A becomes 0xEA and is flagged, 0x41 becomes 0x21 and is not, and 0xC3 is masked out
        // because its own top bit was set.
        return (word - ones * limit) & ~word & highBits;
    };
    // Reads whole words only, so the last one to seven bytes are left to the caller and nothing
    // past the end is touched.
    while (position + sizeof(std::uint64_t) <= text.size()) {
        std::uint64_t word = 0;
        // Copied because position need not be aligned. Byte order does not matter, as the test
        // asks only whether some byte matches.
        std::memcpy(&word, text.data() + position, sizeof word);
        // The XOR turns a byte equal to the wanted character into 0, the one value below 1. The
        // high-bit test stops at non-ASCII bytes, which need the UTF-8 check.
        if (((word & highBits) | anyByteBelow(word, 0x20) | anyByteBelow(word ^ (ones * '"'), 1) |
             anyByteBelow(word ^ (ones * '\\'), 1)) != 0) {
            break;
        }
        position += sizeof word;
    }
    // May lie up to seven bytes before the character that stopped the scan, since the word holding
    // it is not skipped in part. parseString steps over those bytes singly.
    return position;
}

// Exactly the four characters JSON allows. The wider set of std::isspace would accept text that is
// not JSON.
bool isJsonWhitespace(char character) {
    return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

bool isDigit(char character) {
    return character >= '0' && character <= '9';
}

int hexValue(char character) {
    if (isDigit(character)) {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// Spreads the code point over one to four bytes, six bits to each continuation byte. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::uint32_t codePoint, std::string& out) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Reads the four hex digits of a \u escape at text[index].
std::optional<std::uint32_t> readHex4(std::string_view text, std::size_t index) {
    if (index + 4 > text.size()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t offset = 0; offset < 4; ++offset) {
        const int digit = hexValue(text[index + offset]);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Resolves the escapes of a string body that the parser has already checked.
std::string unescape(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t index = 0; index < body.size(); ++index) {
        if (body[index] != '\\') {
            out.push_back(body[index]);
            continue;
        }
        // Reads past the backslash without a bounds check, which holds because parseString accepts
        // no body that ends in one.
        const char escape = body[++index];
        switch (escape) {
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            std::uint32_t codePoint = readHex4(body, index + 1).value_or(0xFFFD);
            // Leaves index on the last hex digit, and the loop's own increment moves past it.
            index += 4;
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                // Skips the backslash and the u of the second escape, at index + 1 and index + 2.
                // The parser has made sure that a low surrogate follows.
                const std::uint32_t low = readHex4(body, index + 3).value_or(0xDC00);
                // Each half gives ten bits. For D83D DE00 that is 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                index += 6;
            }
            appendUtf8(codePoint, out);
            break;
        }
        default: // '"', '\\' and '/'
            out.push_back(escape);
            break;
        }
    }
    return out;
}

} // namespace

// Recursive descent with a depth limit, so hostile nesting ends in an error
// and never in a stack overflow.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // Meant for one call per parser, since position_ and the recorded fault are not reset.
    Result<JsonValue> parseDocument() {
        JsonValue value;
        skipWhitespace();
        if (!parseValue(value, 0)) {
            return failure();
        }
        skipWhitespace();
        // Refuses a second value or stray text, so "{} x" fails even though its first value is
        // complete.
        if (position_ != text_.size()) {
            fault("unexpected text after the JSON value");
            return failure();
        }
        return value;
    }

private:
    Failure failure() const {
        // The name is set for a duplicate member alone, so other faults read without it.
        const std::string name = duplicateName_.empty() ? "" : " \"" + duplicateName_ + "\"";
        return fail(Error{"JSON", 1, fault_ + name + " at byte " + std::to_string(faultPosition_)});
    }

    // Returns false so that a caller can record the fault and leave in one statement. An empty
    // fault_ means no fault yet, so messages must not be empty.
    bool fault(const char* message) {
        if (fault_.empty()) {
            fault_ = message;
            faultPosition_ = position_;
        }
        return false;
    }

    bool atEnd() const { return position_ >= text_.size(); }
    // Valid only when atEnd() is false, so each caller tests that first.
    char peek() const { return text_[position_]; }

    void skipWhitespace() {
        while (!atEnd() && isJsonWhitespace(peek())) {
            ++position_;
        }
    }

    // Expects a freshly made value, as it fills only the fields of the kind found. depth counts
    // the containers around the value, 0 at the top.
    bool parseValue(JsonValue& value, std::size_t depth) {
        if (atEnd()) {
            return fault("unexpected end of the text");
        }
        switch (peek()) {
        case '{':
            return parseObject(value, depth + 1);
        case '[':
            return parseArray(value, depth + 1);
        case '"':
            value.kind_ = JsonValue::Kind::string;
            return parseString(value.text_, value.hasEscapes_);
        case 't':
            value.kind_ = JsonValue::Kind::boolean;
            value.boolean_ = true;
            return parseLiteral("true");
        case 'f':
            value.kind_ = JsonValue::Kind::boolean;
            // boolean_ is left as the new value has it.
            return parseLiteral("false");
        case 'n':
            value.kind_ = JsonValue::Kind::null;
            return parseLiteral("null");
        // Any other character is tried as a number, so a stray one, such as the closing bracket in
        // "[1,]", is reported by parseNumber.
        default:
            value.kind_ = JsonValue::Kind::number;
            return parseNumber(value.text_);
        }
    }

    bool parseLiteral(std::string_view literal) {
        if (text_.substr(position_, literal.size()) != literal) {
            return fault("unexpected character");
        }
        position_ += literal.size();
        return true;
    }

    bool parseDigits() {
        const std::size_t start = position_;
        while (!atEnd() && isDigit(peek())) {
            ++position_;
        }
        return position_ > start || fault("a digit was expected");
    }

    bool parseNumber(std::string_view& number) {
        const std::size_t start = position_;
        if (!atEnd() && peek() == '-') {
            ++position_;
        }
        // A leading zero stands alone: in "01" the number ends after the 0, and the 1 then fails
        // as unexpected text.
        if (!atEnd() && peek() == '0') {
            ++position_;
        } else if (atEnd() || !isDigit(peek())) {
            return fault("unexpected character");
        } else {
            parseDigits();
        }
        if (!atEnd() && peek() == '.') {
            ++position_;
            if (!parseDigits()) {
                return false;
            }
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++position_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++position_;
            }
            if (!parseDigits()) {
                return false;
            }
        }
        number = text_.substr(start, position_ - start);
        double parsed = 0;
        // Converts only to test the range and drops the result. The text itself is kept, so
        // exactInteger can read large integers without rounding them through a double.
        const auto result = std::from_chars(number.data(), number.data() + number.size(), parsed);
        if (result.ec != std::errc()) {
            // Goes back so that the fault names the start of the number, not its end.
            position_ = start;
            return fault("the number is out of range");
        }
        return true;
    }

    bool parseEscape(bool& pendingHighSurrogate) {
        ++position_; // the backslash
        if (atEnd()) {
            return fault("unexpected end of the text");
        }
        const char escape = peek();
        if (escape == 'u') {
            const auto codePoint = readHex4(text_, position_ + 1);
            if (!codePoint) {
                return fault("a \\u escape needs four hex digits");
            }
            const bool high = *codePoint >= 0xD800 && *codePoint <= 0xDBFF;
            const bool low = *codePoint >= 0xDC00 && *codePoint <= 0xDFFF;
            if (pendingHighSurrogate != low || (pendingHighSurrogate && high)) {
                return fault("a surrogate escape is not paired");
            }
            pendingHighSurrogate = high;
            // Passes the u and its four digits. The backslash was passed on entry.
            position_ += 5;
            return true;
        }
        if (pendingHighSurrogate) {
            return fault("a surrogate escape is not paired");
        }
        if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
            return fault("unknown escape");
        }
        ++position_;
        return true;
    }

    bool parseString(std::string_view& body, bool& hasEscapes) {
        ++position_; // the opening quote
        const std::size_t start = position_;
        bool pendingHighSurrogate = false;
        hasEscapes = false;
        while (!atEnd()) {
            // The fast scan must wait while a high surrogate is pending, or it would run over
            // plain text that breaks the pair.
            if (!pendingHighSurrogate) {
                position_ = endOfPlainText(text_, position_);
                if (atEnd()) {
                    break;
                }
            }
            const auto character = static_cast<unsigned char>(peek());
            if (character == '"' && !pendingHighSurrogate) {
                // Without the quotes and with escapes unresolved. hasEscapes tells string()
                // whether the view can be copied as it is.
                body = text_.substr(start, position_ - start);
                ++position_;
                return true;
            }
            if (character == '\\') {
                hasEscapes = true;
                if (!parseEscape(pendingHighSurrogate)) {
                    return false;
                }
                continue;
            }
            // Only an escape can complete the pair, so a closing quote ends up here as well.
            if (pendingHighSurrogate) {
                return fault("a surrogate escape is not paired");
            }
            if (character < 0x20) {
                return fault("a control character must be escaped");
            }
            if (character < 0x80) {
                ++position_;
                continue;
            }
            const std::size_t length = Utf8::sequenceLength(text_, position_);
            if (length == 0) {
                return fault("the text is not valid UTF-8");
            }
            position_ += length;
        }
        return fault("unexpected end of the text in a string");
    }

    bool enter(std::size_t depth) {
        ++position_; // the opening bracket
        // The outermost container has depth 1, so nesting of exactly maximumDepth passes and one
        // level more is refused before its contents are parsed.
        if (depth > JsonValue::maximumDepth) {
            return fault("the value is nested too deeply");
        }
        skipWhitespace();
        return true;
    }

    // After an element: true to read another, false at the closing bracket.
    bool continueAfterElement(char closing, bool& more) {
        skipWhitespace();
        if (atEnd()) {
            return fault("unexpected end of the text");
        }
        if (peek() == ',') {
            ++position_;
            skipWhitespace();
            more = true;
            return true;
        }
        if (peek() == closing) {
            ++position_;
            more = false;
            return true;
        }
        return fault("a comma or closing bracket was expected");
    }

    bool parseArray(JsonValue& value, std::size_t depth) {
        value.kind_ = JsonValue::Kind::array;
        if (!enter(depth)) {
            return false;
        }
        // The empty array is handled apart, because the loop below demands an element first and
        // after each comma. That is also what refuses a trailing comma.
        if (!atEnd() && peek() == ']') {
            ++position_;
            return true;
        }
        for (bool more = true; more;) {
            value.elements_.emplace_back();
            // The reference from back() stays valid, since parsing the element adds only to the
            // element's own containers.
            if (!parseValue(value.elements_.back(), depth) || !continueAfterElement(']', more)) {
                return false;
            }
        }
        return true;
    }

    bool parseObject(JsonValue& value, std::size_t depth) {
        value.kind_ = JsonValue::Kind::object;
        if (!enter(depth)) {
            return false;
        }
        if (!atEnd() && peek() == '}') {
            ++position_;
            return true;
        }
        for (bool more = true; more;) {
            if (atEnd() || peek() != '"') {
                return fault("a member name was expected");
            }
            std::string_view name;
            bool nameHasEscapes = false;
            if (!parseString(name, nameHasEscapes)) {
                return false;
            }
            skipWhitespace();
            if (atEnd() || peek() != ':') {
                return fault("a colon was expected");
            }
            ++position_;
            skipWhitespace();
            value.members_.emplace_back(nameHasEscapes ? unescape(name) : std::string(name),
                                        JsonValue());
            if (!parseValue(value.members_.back().second, depth) ||
                !continueAfterElement('}', more)) {
                return false;
            }
        }
        // Runs once the object is closed, so each object is checked by itself and equal names at
        // different levels are fine.
        return refuseDuplicateNames(value);
    }

    // Parsers disagree on which of two equal names counts; a request that two of them would
    // read differently is refused instead. Sorted, so thousands of members stay cheap.
    bool refuseDuplicateNames(const JsonValue& value) {
        std::vector<std::string_view> names;
        names.reserve(value.members_.size());
        for (const auto& member : value.members_) {
            names.emplace_back(member.first);
        }
        // Sorting brings equal names together, so comparing neighbours is enough. The views are
        // sorted, not the members, which keep their order.
        std::sort(names.begin(), names.end());
        const auto duplicate = std::adjacent_find(names.begin(), names.end());
        if (duplicate == names.end()) {
            return true;
        }
        constexpr std::size_t longestNameShown = 64;
        // A longer name is left out of the message, which keeps text from the request from
        // swelling the error.
        if (duplicate->size() <= longestNameShown) {
            duplicateName_ = *duplicate;
        }
        // The position is just past the closing brace, not at the name: {"a":1,"a":2} reports byte
        // 13.
        return fault("duplicate member name");
    }

    std::string_view text_;
    std::size_t position_ = 0;
    std::string fault_;
    std::size_t faultPosition_ = 0;
    std::string duplicateName_;
};

Result<JsonValue> JsonValue::parse(std::string_view text) {
    // The parser is a temporary, but the result refers to text and not to it.
    return JsonParser(text).parseDocument();
}

std::optional<std::int64_t> JsonValue::exactInteger() const {
    if (kind_ != Kind::number) {
        return std::nullopt;
    }
    std::int64_t integer = 0;
    const auto result = std::from_chars(text_.data(), text_.data() + text_.size(), integer);
    // Both tests are needed: for "1e3" the conversion succeeds with 1 but stops at the e. Such
    // text goes on to the double below, which gives 1000.
    if (result.ec == std::errc() && result.ptr == text_.data() + text_.size()) {
        return integer;
    }
    const double value = number().value_or(NAN);
    constexpr double limit = 9223372036854775808.0; // 2^63
    // NAN equals nothing and so fails the first test. The upper bound is exclusive because 2^63
    // does not fit the type, while -2^63 does, and the cast is defined only inside this range.
    if (std::trunc(value) == value && value >= -limit && value < limit) {
        return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

std::optional<double> JsonValue::number() const {
    if (kind_ != Kind::number) {
        return std::nullopt;
    }
    double value = 0;
    // The result is not checked, because parseNumber has already refused text that does not
    // convert.
    std::from_chars(text_.data(), text_.data() + text_.size(), value);
    return value;
}

std::string JsonValue::string() const {
    return hasEscapes_ ? unescape(text_) : std::string(text_);
}

const JsonValue* JsonValue::find(std::string_view key) const {
    // Members are searched in order, and parsing has ensured that at most one matches. A value
    // that is not an object has no members and gives null.
    for (const auto& [name, value] : members_) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace ondrik
