/*
 * Compares a JSON reply with an example by walking both trees side by side, and fills the
 * placeholders of a request from the same bindings. matchAt chooses the rule for a pair of nodes
 * and recurses through matchObject and matchArray. A fault travels back as text, with the empty
 * string meaning no fault, and the first one ends the walk. Because match adds to the bindings and
 * substitute just reads them, the reply that first shows a value has to be matched before a
 * request can use it, unless the test bound it itself.
 */
#include "ReplyPattern.h"

#include "protocol/Base64.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace ondrik::testing::ReplyPattern {

namespace {

using nlohmann::json;

// What every success carries, whatever the operation; an example may leave it out.
constexpr std::array<std::string_view, 9> envelope{"protocolVersion",
                                                   "minimumProtocolVersion",
                                                   "maximumProtocolVersion",
                                                   "negotiatedProtocolVersion",
                                                   "capabilities",
                                                   "connectorVersion",
                                                   "connectorBuild",
                                                   "lifecycleCapabilities",
                                                   "privateKeyLifecyclePolicy"};

struct Placeholder {
    std::string kind;
    // Empty for an unnamed one.
    std::string name;

    // The kind is part of the key, so <keyID:alice> and <fingerprint:alice> are bound separately.
    std::string binding() const { return kind + ":" + name; }
};

// The length is exact and lower-case digits fail, so a reply that changes the case of a
// fingerprint does not match.
bool isUpperHex(const std::string& text, std::size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

bool isBase64(const std::string& text) {
    return !text.empty() && Base64::decode(text).has_value();
}

// Whether value is of the kind; nullopt for a kind the rule does not know.
std::optional<bool> isOfKind(const std::string& kind, const json& value) {
    // A date is the one kind that is not a string, so it is settled before the string test below.
    if (kind == "date") {
        return value.is_number();
    }
    // Known kinds must answer false here, not nullopt: placeholderOf passes a null value just to
    // learn whether a kind exists. A new string kind belongs in this list as well as below, or its
    // placeholders would be compared as literal text.
    if (!value.is_string()) {
        return kind == "fingerprint" || kind == "keyID" || kind == "base64" || kind == "token" ||
                       kind == "text"
                   ? std::optional(false)
                   : std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (kind == "fingerprint") {
        return isUpperHex(text, 40);
    }
    if (kind == "keyID") {
        return isUpperHex(text, 16);
    }
    if (kind == "base64") {
        return isBase64(text);
    }
    if (kind == "token") {
        return text.size() >= 32 && text.size() <= 256;
    }
    if (kind == "text") {
        return true;
    }
    return std::nullopt;
}

bool isWord(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9');
    });
}

// "<kind>" or "<kind:name>" of a kind the rule knows; any other string is literal text.
std::optional<Placeholder> placeholderOf(const json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string_view text = value.get_ref<const std::string&>();
    // Three characters are the least that leave something between the brackets, so "<>" stays
    // literal.
    if (text.size() < 3 || !text.starts_with('<') || !text.ends_with('>')) {
        return std::nullopt;
    }
    const std::string_view inner = text.substr(1, text.size() - 2);
    // For "<fingerprint:alice>" the colon is at 11 of the inner text, giving kind "fingerprint"
    // and name "alice". Without a colon, npos makes the first substr take the whole text as the
    // kind.
    const std::size_t colon = inner.find(':');
    Placeholder placeholder{std::string(inner.substr(0, colon)),
                            colon == std::string_view::npos ? std::string()
                                                            : std::string(inner.substr(colon + 1))};
    // A colon demands a name of letters and digits: "<text:>" and "<text:a:b>" both stay literal.
    const bool named = colon == std::string_view::npos || isWord(placeholder.name);
    if (!isWord(placeholder.kind) || !named || !isOfKind(placeholder.kind, json()).has_value()) {
        return std::nullopt;
    }
    return placeholder;
}

std::string matchPlaceholder(const Placeholder& placeholder, const json& reply,
                             ExampleBindings& bindings, const std::string& where) {
    // The optional can be dereferenced unchecked because placeholderOf yields just those kinds for
    // which isOfKind has an answer.
    if (!*isOfKind(placeholder.kind, reply)) {
        return where + ": " + reply.dump() + " is no " + placeholder.kind;
    }
    if (placeholder.name.empty()) {
        return {};
    }
    // emplace leaves an existing entry alone, so the first sight of a name captures the value and
    // later ones must equal it. A capture remains even when a later part of the reply fails to
    // match.
    const auto [bound, fresh] = bindings.emplace(placeholder.binding(), reply);
    if (!fresh && bound->second != reply) {
        return where + ": " + reply.dump() + " is not <" + placeholder.binding() + ">, " +
               bound->second.dump();
    }
    return {};
}

bool isEnvelope(const std::string& key) {
    return std::ranges::find(envelope, key) != envelope.end();
}

std::string matchAt(const json& pattern, const json& reply, ExampleBindings& bindings,
                    const std::string& where, bool topLevel);

std::string matchObject(const json& pattern, const json& reply, ExampleBindings& bindings,
                        const std::string& where, bool topLevel) {
    // A nested object never gets this allowance: a member called "capabilities" further down must
    // be in the example. Without an "ok" member the reply counts as unsuccessful.
    const bool envelopeMayBeLeftOut = topLevel && reply.value("ok", false);
    for (const auto& [key, value] : reply.items()) {
        if (!pattern.contains(key) && !(envelopeMayBeLeftOut && isEnvelope(key))) {
            return where + "." + key + ": the reply has it, the example does not";
        }
    }
    // An envelope member that the example does show is compared here like the others.
    for (const auto& [key, value] : pattern.items()) {
        if (!reply.contains(key)) {
            return where + "." + key + ": the example has it, the reply does not";
        }
        if (auto fault = matchAt(value, reply[key], bindings, where + "." + key, false);
            !fault.empty()) {
            return fault;
        }
    }
    return {};
}

std::string matchArray(const json& pattern, const json& reply, ExampleBindings& bindings,
                       const std::string& where) {
    if (pattern.size() != reply.size()) {
        return where + ": " + std::to_string(reply.size()) + " elements, not " +
               std::to_string(pattern.size());
    }
    for (std::size_t index = 0; index < pattern.size(); ++index) {
        if (auto fault = matchAt(pattern[index], reply[index], bindings,
                                 where + "[" + std::to_string(index) + "]", false);
            !fault.empty()) {
            return fault;
        }
    }
    return {};
}

std::string matchAt(const json& pattern, const json& reply, ExampleBindings& bindings,
                    const std::string& where, bool topLevel) {
    // This comes before the type tests because a placeholder is itself a string but may stand for
    // a number, as "<date>" does.
    if (const auto placeholder = placeholderOf(pattern)) {
        return matchPlaceholder(*placeholder, reply, bindings, where);
    }
    if (pattern.is_object() && reply.is_object()) {
        return matchObject(pattern, reply, bindings, where, topLevel);
    }
    if (pattern.is_array() && reply.is_array()) {
        return matchArray(pattern, reply, bindings, where);
    }
    // Scalars end here, and so do pairs of different shape, such as an object against an array.
    if (pattern != reply) {
        return where + ": " + reply.dump() + ", not " + pattern.dump();
    }
    return {};
}

} // namespace

std::string substitute(json& request, const ExampleBindings& bindings) {
    if (const auto placeholder = placeholderOf(request)) {
        const auto bound = bindings.find(placeholder->binding());
        if (placeholder->name.empty() || bound == bindings.end()) {
            return request.get<std::string>() + " has no value yet";
        }
        // The node is replaced as a whole, so a bound number goes into the request as a number,
        // not as text.
        request = bound->second;
        return {};
    }
    if (request.is_structured()) {
        // Iterating an object visits its values, so placeholders in member names are not replaced.
        // After a fault, the elements already visited keep their new values.
        for (auto& element : request) {
            if (auto fault = substitute(element, bindings); !fault.empty()) {
                return fault;
            }
        }
    }
    return {};
}

std::string match(const json& pattern, const json& reply, ExampleBindings& bindings) {
    return matchAt(pattern, reply, bindings, "reply", true);
}

} // namespace ondrik::testing::ReplyPattern
