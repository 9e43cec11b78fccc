#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrik {

// An absolute URL as RFC 3986 reads it (through libcurl's URL parser), kept
// with the exact text it was parsed from. Two URLs are equal when their texts
// are.
struct UpdateURL {
    std::string text;
    // Lower-cased.
    std::string scheme;
    // Lower-cased; absent for URLs such as "mailto:someone".
    std::optional<std::string> host;
    // Only when the text names one.
    std::optional<std::int64_t> port;
    bool hasUser = false;
    bool hasPassword = false;

    // Nothing for text that is not an absolute URL.
    static std::optional<UpdateURL> parse(std::string_view text);

    // The absolute URL a reference (a redirect's Location) names, seen from this one.
    std::optional<UpdateURL> resolve(std::string_view reference) const;

    bool operator==(const UpdateURL& other) const { return text == other.text; }
};

} // namespace ondrik
