/*
 * Finds gpg's default signing key in two independent ways: by scanning gpg.conf text line by line,
 * and by searching a key list for the first key fit to sign. Reading the file and choosing between
 * the results is left to the caller.
 */
#include "client/DefaultSigningKey.h"

#include "platform/AccountHome.h"
#include "platform/AsciiText.h"

#include <algorithm>

namespace ondrik {

namespace {

// The carriage return keeps CRLF line ends out of the parsed value.
constexpr std::string_view blanks = " \t\r";

} // namespace

// From the password database, as the connector finds the keyring: GNUPGHOME does not move it.
std::string DefaultSigningKey::configurationPath() {
    const auto home = AccountHome::fromPasswordDatabase();
    return home ? *home + "/.gnupg/gpg.conf" : std::string();
}

std::optional<std::string> DefaultSigningKey::configured(std::string_view configuration) {
    constexpr std::string_view keyword = "default-key";
    std::optional<std::string> key;
    while (!configuration.empty()) {
        // A last line without a newline gives npos, clamped here to the rest of the text; the
        // clamp below keeps end + 1 within it.
        const std::size_t end = std::min(configuration.find('\n'), configuration.size());
        const std::string_view line = AsciiText::trimmed(configuration.substr(0, end), blanks);
        configuration.remove_prefix(std::min(end + 1, configuration.size()));
        // A blank must follow, so "default-keyring x" is skipped; the size test first keeps the
        // index in range.
        if (!line.starts_with(keyword) || line.size() == keyword.size() ||
            blanks.find(line[keyword.size()]) == std::string_view::npos) {
            continue;
        }
        if (const std::string_view value = AsciiText::trimmed(line.substr(keyword.size()), blanks);
            !value.empty()) {
            key = std::string(value);
        }
    }
    return key;
}

std::optional<Key> DefaultSigningKey::firstUsable(const std::vector<Key>& keys) {
    const auto usable = std::ranges::find_if(keys, [](const Key& key) {
        return key.hasSecretKey && key.canSign && !key.isRevoked && !key.isExpired &&
               !key.isDisabled && !key.isInvalid;
    });
    return usable == keys.end() ? std::nullopt : std::optional<Key>(*usable);
}

} // namespace ondrik
