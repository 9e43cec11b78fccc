/*
 * Gives the same fuzzed bytes to the request decoder and to the plain JSON parser. Whatever parses
 * is walked value by value, and its strings are also run through the JSON writer and the Base64
 * codec. Whatever decodes as a request is encoded, decoded and encoded again. A failed check
 * aborts, so the code after it can use the result directly.
 */
#include "FuzzSupport.h"
#include "platform/Utf8.h"
#include "protocol/Base64.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/JsonValue.h"
#include "protocol/JsonWriter.h"

#include <algorithm>
#include <cmath>

namespace ondrik {
namespace {

using fuzz::check;

// Enough values for any request worth decoding, few enough that a huge array stays fast.
constexpr std::size_t checkedValueBudget = 256;

void checkStringWritesBack(const std::string& text) {
    SecureBytes written;
    JsonWriter writer(written);
    writer.string(text);
    const auto parsed = JsonValue::parse(written.view());
    check(parsed.has_value() && parsed->kind() == JsonValue::Kind::string &&
              parsed->string() == text,
          "a parsed string is written back as the same string");
}

// Strict Base64 has one text per byte string, so whatever decodes encodes to the same text.
void checkBase64(const std::string& text) {
    const auto bytes = Base64::decode(text);
    if (!bytes) {
        return;
    }
    // TWE= has four characters and one padding sign, so it must yield 4 / 4 * 3 - 1 = 2 bytes.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    check(bytes->size() == text.size() / 4 * 3 - padding,
          "Base64 yields three bytes per four characters less the padding");
    SecureBytes encoded;
    Base64::appendEncoded(bytes->span(), encoded);
    check(encoded.view() == text, "decoded Base64 encodes to its own text");
}

void checkString(const JsonValue& value) {
    const std::string text = value.string();
    check(Utf8::isValid(text), "a parsed string is valid UTF-8");
    const std::string_view raw = value.rawString();
    // The cast matters where char is signed: bytes of 0x80 and above in UTF-8 text would be
    // negative and count as control characters.
    check(std::ranges::none_of(
              raw, [](char character) { return static_cast<unsigned char>(character) < 0x20; }),
          "a string holds no raw control character");
    check(value.stringHasEscapes() || (text == raw && raw.find('\\') == std::string_view::npos),
          "a string without escapes is its raw text");
    checkStringWritesBack(text);
    checkBase64(text);
}

void checkNumber(const JsonValue& value) {
    const auto number = value.number();
    check(number.has_value() && std::isfinite(*number), "a parsed number is finite");
    // Not every number has an exact integer, so the two are compared only when there is one.
    if (const auto integer = value.exactInteger()) {
        check(static_cast<double>(*integer) == *number, "an exact integer is the number's value");
    }
}

// The budget is shared by reference across the whole walk, not given per level. Each value visited
// takes one, so it bounds the depth of the recursion as well as the number of values checked.
void checkValue(const JsonValue& value, std::size_t& budget) {
    if (budget == 0) {
        return;
    }
    --budget;
    switch (value.kind()) {
    case JsonValue::Kind::string:
        checkString(value);
        break;
    case JsonValue::Kind::number:
        checkNumber(value);
        break;
    case JsonValue::Kind::array:
        for (const auto& element : value.elements()) {
            checkValue(element, budget);
        }
        break;
    case JsonValue::Kind::object:
        for (const auto& [name, member] : value.members()) {
            check(Utf8::isValid(name), "a member name is valid UTF-8");
            check(value.find(name) != nullptr, "a member is found by its name");
            checkValue(member, budget);
        }
        break;
    case JsonValue::Kind::null:
    case JsonValue::Kind::boolean:
        break;
    }
}

// Decoding, encoding and decoding again must reach a fixed point: the first encoding is
// already the canonical one.
void checkRoundTrip(const GPGConnectorRequest& request) {
    const auto first = request.encode();
    check(first.has_value(), "a decoded request encodes");
    const auto again = GPGConnectorRequest::decode(first->span());
    check(again.has_value(), "an encoded request decodes");
    const auto second = again->encode();
    check(second.has_value() && second->view() == first->view(),
          "a request encodes the same after a round trip");
    // Equal encodings are not enough: a field that encode left out would be absent from both, so
    // the values themselves are compared with the first request.
    check(again->protocolVersion == request.protocolVersion &&
              again->operation == request.operation && again->data == request.data &&
              again->signature == request.signature && again->expiresAt == request.expiresAt &&
              again->lifetime == request.lifetime,
          "a round trip keeps every value");
}

} // namespace
} // namespace ondrik

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondrik;
    const auto request = GPGConnectorRequest::decode({data, size});
    const auto parsed = JsonValue::parse(fuzz::textOf(data, size));
    // Holds one way only: a JSON object need not be a valid request, but a request must be a JSON
    // object.
    fuzz::check(!request || (parsed && parsed->isObject()), "only a JSON object decodes");
    if (parsed) {
        std::size_t budget = checkedValueBudget;
        checkValue(*parsed, budget);
    }
    if (request) {
        checkRoundTrip(*request);
    }
    return 0;
}
