/*
 * Parses and resolves URLs through libcurl and copies the parts into a plain UpdateURL. Both entry
 * points load a temporary handle and pass it to describe, which reads the parts; the handle is
 * freed on every path.
 */
#include "update/UpdateURL.h"

#include "platform/AsciiText.h"

#include <curl/curl.h>
#include <memory>

namespace ondrik {

namespace {

struct URLRelease {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLRelease>;

struct PartRelease {
    void operator()(char* part) const { curl_free(part); }
};

// Parts are read as given: no decoding, no default port.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    // Takes ownership before the copy, which may throw, so that libcurl's buffer is still freed.
    const std::unique_ptr<char, PartRelease> owned(raw);
    return std::string(raw);
}

// Any scheme parses, so that the rules above the parser, not the parser, refuse "http".
constexpr unsigned int parseFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<UpdateURL> describe(CURLU* url, std::string text) {
    const auto scheme = part(url, CURLUPART_SCHEME);
    if (!scheme) {
        return std::nullopt;
    }
    UpdateURL parsed;
    parsed.text = std::move(text);
    parsed.scheme = AsciiText::lowerCased(*scheme);
    // An empty host counts as absent.
    if (auto host = part(url, CURLUPART_HOST); host && !host->empty()) {
        parsed.host = AsciiText::lowerCased(*host);
    }
    if (const auto port = part(url, CURLUPART_PORT)) {
        parsed.port = AsciiText::decimalNumber(*port);
        // A port that is named but cannot be read as a number rejects the whole URL, so an empty
        // port always means that none was given.
        if (!parsed.port) {
            return std::nullopt;
        }
    }
    parsed.hasUser = part(url, CURLUPART_USER).has_value();
    parsed.hasPassword = part(url, CURLUPART_PASSWORD).has_value();
    return parsed;
}

} // namespace

std::optional<UpdateURL> UpdateURL::parse(std::string_view text) {
    const URLHandle url(curl_url());
    const std::string terminated(text);
    // c_str() ends at the first NUL for libcurl, which would then check only a prefix of the text
    // that is kept.
    if (!url || terminated.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), parseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return describe(url.get(), terminated);
}

std::optional<UpdateURL> UpdateURL::resolve(std::string_view reference) const {
    const URLHandle url(curl_url());
    const std::string terminated(reference);
    // Setting a URL on a handle that already holds one resolves it against the first, so the base
    // must go in first. From the path "/x/y" the reference "z" leads to "/x/z".
    if (!url || terminated.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), parseFlags) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), parseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto absolute = part(url.get(), CURLUPART_URL);
    if (!absolute) {
        return std::nullopt;
    }
    // The text comes from libcurl's assembled URL, not from the reference.
    return describe(url.get(), *absolute);
}

} // namespace ondrik
