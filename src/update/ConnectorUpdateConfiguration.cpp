/*
 * Turns the bundle's three update settings into one of three resolutions. resolve() reads them,
 * passes URLs through officialURL() and the key through decodedKey(), and picks the case from what
 * is present and valid. settingValue() is the common filter: text it refuses counts as absent.
 * Nothing is cached or shared between calls.
 */
#include "update/ConnectorUpdateConfiguration.h"

#include "platform/UnicodeText.h"
#include "protocol/Base64.h"

#include <algorithm>

namespace ondrik {

namespace {

constexpr std::string_view unresolvedSettingMarker = "$(";
constexpr std::int64_t permittedPort = 443;

// Unicode white space and line breaks, the tab among them.
std::string_view trimmed(std::string_view text) {
    // Removing a tab can expose more white space and the other way round, so passes repeat until
    // one changes nothing. If the helper stops at a tab, " \t x" shrinks to " x" in the first pass
    // and to "x" in the second; the third returns it.
    for (;;) {
        std::string_view next = UnicodeText::trimmedWhiteSpace(text);
        while (!next.empty() && next.front() == '\t') {
            next.remove_prefix(1);
        }
        while (!next.empty() && next.back() == '\t') {
            next.remove_suffix(1);
        }
        if (next.size() == text.size()) {
            return next;
        }
        text = next;
    }
}

// The dot before the suffix keeps lookalikes out. With "example.org" as the official host,
// "a.example.org" passes, "badexample.org" has a "d" where the dot belongs, and ".example.org" is
// too short to have a label before the dot.
bool isOfficialHost(const std::string& host) {
    const std::string_view official = ConnectorUpdateConfiguration::officialDownloadHost();
    return host == official || (host.size() > official.size() + 1 && host.ends_with(official) &&
                                host[host.size() - official.size() - 1] == '.');
}

// An absent setting and an unusable one look the same to the caller: a value of "$(KEY)" counts as
// not set.
std::optional<std::string> setting(const BundleInfo& bundle, const char* key) {
    const auto value = bundle.string(key);
    return value ? ConnectorUpdateConfiguration::settingValue(*value) : std::nullopt;
}

std::optional<UpdatePublicKey> decodedKey(const std::string& text) {
    const auto decoded = Base64::decode(text);
    UpdatePublicKey key{};
    // The size must match exactly before the copy, since the array has room for 32 bytes and a
    // shorter key would leave zeros at its end.
    if (!decoded || decoded->size() != key.size()) {
        return std::nullopt;
    }
    std::copy(decoded->data(), decoded->data() + key.size(), key.begin());
    return key;
}

} // namespace

std::string_view ConnectorUpdateConfiguration::officialDownloadHost() {
    return ONDRIK_OFFICIAL_DOWNLOAD_HOST;
}

UpdateURL ConnectorUpdateConfiguration::defaultDownloadURL() {
    const std::string text =
        "https://" + std::string(officialDownloadHost()) + "/download/gpg-connector/";
    if (auto parsed = UpdateURL::parse(text)) {
        return *parsed;
    }
    // A host setting no parser accepts still names the page; the rule never saw it either way.
    UpdateURL unparsed;
    unparsed.text = text;
    unparsed.scheme = "https";
    unparsed.host = std::string(officialDownloadHost());
    return unparsed;
}

std::optional<std::string> ConnectorUpdateConfiguration::settingValue(std::string_view text) {
    const std::string_view value = trimmed(text);
    if (value.empty() || value.find(unresolvedSettingMarker) != std::string_view::npos ||
        value.find_first_of("\n\r") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<UpdateURL> ConnectorUpdateConfiguration::officialURL(std::string_view text) {
    const auto value = settingValue(text);
    if (!value) {
        return std::nullopt;
    }
    auto url = UpdateURL::parse(*value);
    // A URL without a port passes, as https then means 443. The host is tested for presence before
    // it is dereferenced.
    if (!url || url->scheme != "https" || url->hasUser || url->hasPassword ||
        (url->port && *url->port != permittedPort) || !url->host || !isOfficialHost(*url->host)) {
        return std::nullopt;
    }
    return url;
}

// An unusable download URL falls back to the default page and does not make the result Invalid.
// With neither manifest nor key the build is ManualOnly; a key alone, a manifest alone, a manifest
// URL off the official host or a key that is not 32 bytes is Invalid, so a half-configured build
// does not pass for a manual one.
ConnectorUpdateConfiguration::Resolution
ConnectorUpdateConfiguration::resolve(const BundleInfo& bundle) {
    const auto download = bundle.string(downloadURLKey);
    UpdateURL manualPage =
        (download ? officialURL(*download) : std::nullopt).value_or(defaultDownloadURL());
    const auto manifestText = setting(bundle, manifestURLKey);
    const auto keyText = setting(bundle, publicKeyKey);
    if (!manifestText) {
        if (keyText) {
            return {Resolution::Invalid{}};
        }
        return {Resolution::ManualOnly{std::move(manualPage)}};
    }
    auto manifestURL = officialURL(*manifestText);
    if (!manifestURL || !keyText) {
        return {Resolution::Invalid{}};
    }
    const auto key = decodedKey(*keyText);
    if (!key) {
        return {Resolution::Invalid{}};
    }
    return {Resolution::Signed{{std::move(*manifestURL), *key, std::move(manualPage)}}};
}

} // namespace ondrik
