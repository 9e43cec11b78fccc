/*
 * Reads a pattern in a fixed order: first as a key identifier, then by its leading character as a
 * form of user ID, and last as plain text. The first reading that fits is the only one tried, so
 * hexadecimal text of an identifier's length is not looked up in user IDs.
 */
#include "client/KeyPattern.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <string>

namespace ondrik {

namespace {

// gpg's key ID forms: short and long key IDs and the fingerprints of v4 and v5 keys.
bool isKeyIdentifier(std::string_view text) {
    return AsciiText::isHexadecimal(text) &&
           (text.size() == 8 || text.size() == 16 || text.size() == 40 || text.size() == 64);
}

bool identifiedBy(std::string_view identifier, const Key& key) {
    const std::string wanted = AsciiText::lowerCased(identifier);
    const auto endsWith = [&](const std::string& candidate) {
        return AsciiText::lowerCased(candidate).ends_with(wanted);
    };
    return endsWith(key.fingerprint) ||
           std::ranges::any_of(key.keyIdentifiers.value_or(std::vector<std::string>()), endsWith);
}

std::string addressOf(const std::string& userID) {
    const std::size_t open = userID.rfind('<');
    const std::size_t close = userID.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return userID.find('@') == std::string::npos ? std::string() : userID;
    }
    return userID.substr(open + 1, close - open - 1);
}

bool userIDMatches(std::string_view pattern, const std::string& userID) {
    // The one form that minds letter case.
    if (pattern.starts_with('=')) {
        return userID == pattern.substr(1);
    }
    if (pattern.starts_with('<') && pattern.ends_with('>')) {
        return AsciiText::lowerCased(addressOf(userID)) ==
               AsciiText::lowerCased(pattern.substr(1, pattern.size() - 2));
    }
    if (pattern.starts_with('@')) {
        return AsciiText::lowerCased(addressOf(userID))
                   .find(AsciiText::lowerCased(pattern.substr(1))) != std::string::npos;
    }
    return AsciiText::lowerCased(userID).find(AsciiText::lowerCased(pattern)) != std::string::npos;
}

} // namespace

bool KeyPattern::matches(std::string_view pattern, const Key& key) {
    // The prefix is dropped for the identifier test alone; the user ID search below still gets the
    // pattern as given.
    const std::string_view identifier =
        pattern.starts_with("0x") || pattern.starts_with("0X") ? pattern.substr(2) : pattern;
    if (isKeyIdentifier(identifier)) {
        return identifiedBy(identifier, key);
    }
    // gpg lists a key by its revoked user IDs too.
    const auto matched = [&](const std::string& userID) { return userIDMatches(pattern, userID); };
    return std::ranges::any_of(key.userIDs, matched) ||
           std::ranges::any_of(key.otherUserIDs,
                               [&](const OtherUserID& other) { return matched(other.userID); });
}

} // namespace ondrik
