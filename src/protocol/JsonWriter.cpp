/*
 * Appends JSON text to the caller's buffer as the calls arrive, with no tree in between. Values,
 * names and opening brackets first go through separate(), which places commas from a stack holding
 * one flag per open container. The order of calls is not checked: each begin needs its matching
 * end, and an object member needs key() before its value. A number that cannot be written leaves a
 * message in failure_, to be read once writing is done.
 */
#include "protocol/JsonWriter.h"

#include "platform/Utf8.h"
#include "protocol/Base64.h"

#include <array>
#include <charconv>
#include <cmath>

namespace ondrik {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

void appendEscaped(unsigned char character, SecureBytes& out) {
    switch (character) {
    case '"':
        out.append("\\\"");
        return;
    case '\\':
        out.append("\\\\");
        return;
    case '\n':
        out.append("\\n");
        return;
    case '\r':
        out.append("\\r");
        return;
    case '\t':
        out.append("\\t");
        return;
    default:
        break;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    const std::array<char, 6> escape{
        '\\', 'u', '0', '0', hex[character >> 4], hex[character & 0xF]};
    out.append(std::string_view(escape.data(), escape.size()));
}

} // namespace

// In {"a":1,"b":2} the name a finds its object's flag true and clears it, 1 only uses up
// afterKey_, and b finds the flag false and so gets the comma.
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!firstInContainer_.empty()) {
        if (!firstInContainer_.back()) {
            out_.push_back(',');
        }
        firstInContainer_.back() = false;
    }
}

void JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
    firstInContainer_.push_back(true);
}

void JsonWriter::endObject() {
    firstInContainer_.pop_back();
    out_.push_back('}');
}

void JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    firstInContainer_.push_back(true);
}

void JsonWriter::endArray() {
    firstInContainer_.pop_back();
    out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
    string(name);
    out_.push_back(':');
    // Set only after string(), whose own separate() would otherwise use up the flag and put a
    // comma before the value.
    afterKey_ = true;
}

// Text that is not valid UTF-8 (a user ID from an old keyring, say) is
// written with U+FFFD in place of each bad byte, so the output stays JSON.
void JsonWriter::string(std::string_view text) {
    separate();
    out_.reserveAdditional(text.size() + 2);
    out_.push_back('"');
    std::size_t runStart = 0;
    std::size_t index = 0;
    const auto flushRun = [&] { out_.append(text.substr(runStart, index - runStart)); };
    while (index < text.size()) {
        const auto character = static_cast<unsigned char>(text[index]);
        if (character >= 0x20 && character < 0x80 && character != '"' && character != '\\') {
            ++index;
            continue;
        }
        if (character >= 0x80) {
            // A valid sequence stays in the pending run and is copied unchanged. Length 0 means a
            // bad byte, which is replaced alone before scanning resumes at the next one.
            const std::size_t length = Utf8::sequenceLength(text, index);
            if (length > 0) {
                index += length;
                continue;
            }
        }
        flushRun();
        if (character >= 0x80) {
            out_.append(replacementCharacter);
        } else {
            appendEscaped(character, out_);
        }
        runStart = ++index;
    }
    flushRun();
    out_.push_back('"');
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out_.append(
        std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
}

void JsonWriter::boolean(bool value) {
    separate();
    out_.append(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::number(double value) {
    separate();
    if (!std::isfinite(value)) {
        if (!failure_) {
            failure_ = "A number that is not finite cannot be written as JSON";
        }
        // The 0 keeps the text well formed; finishEncoding() returns the recorded failure instead
        // of the buffer.
        out_.push_back('0');
        return;
    }
    std::array<char, 32> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out_.append(
        std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
}

void JsonWriter::bytes(std::span<const std::uint8_t> value) {
    separate();
    out_.reserveAdditional(Base64::encodedLength(value.size()) + 2);
    out_.push_back('"');
    Base64::appendEncoded(value, out_);
    out_.push_back('"');
}

} // namespace ondrik
