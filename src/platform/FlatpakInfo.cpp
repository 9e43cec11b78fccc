/*
 * Takes the application's name from a key file's text and accepts it only if it has the form of an
 * application ID. applicationName walks the text line by line, remembers the group it is in, and
 * passes the name it found to isValidApplicationID at the end. insideFlatpak is separate: it looks
 * at whether the file exists and reads nothing from it. Parsing works on views into the caller's
 * text, and only the returned string is a copy.
 */
#include "platform/FlatpakInfo.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <optional>
#include <sys/stat.h>

namespace ondrik::FlatpakInfo {

namespace {

constexpr std::size_t maximumApplicationIDLength = 255;
constexpr std::size_t minimumApplicationIDElements = 3;
constexpr std::string_view applicationGroup = "Application";
constexpr std::string_view nameKey = "name";
constexpr std::string_view blank = " \t";

Failure malformed(const std::string& reason) {
    return fail(
        Error{errorDomain, 1, "The sandbox's /.flatpak-info is malformed: " + reason + "."});
}

bool isElementCharacter(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '_' || character == '-';
}

bool isValidElement(std::string_view element) {
    return !element.empty() && !(element.front() >= '0' && element.front() <= '9') &&
           std::ranges::all_of(element, isElementCharacter);
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// Splits at the first equals sign, so "a = b=c" gives the key "a" and the value "b=c". An empty
// value is accepted here, an empty key is not.
std::optional<KeyValue> keyValueOf(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos ||
        AsciiText::trimmed(line.substr(0, equals), blank).empty()) {
        return std::nullopt;
    }
    return KeyValue{AsciiText::trimmed(line.substr(0, equals), blank),
                    AsciiText::trimmed(line.substr(equals + 1), blank)};
}

} // namespace

bool insideFlatpak() {
    struct stat status = {};
    return ::lstat((std::string("/") + fileName).c_str(), &status) == 0;
}

bool isValidApplicationID(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > maximumApplicationIDLength) {
        return false;
    }
    std::size_t elements = 0;
    // "org.example.App" reaches its last element with elements at 2, and 2 + 1 meets the minimum
    // of 3; "org.App" stops at 2 and fails. A trailing dot leaves an empty rest, which
    // isValidElement refuses.
    for (std::string_view rest = identifier;; ++elements) {
        const std::size_t dot = rest.find('.');
        if (!isValidElement(rest.substr(0, dot))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return elements + 1 >= minimumApplicationIDElements;
        }
        rest.remove_prefix(dot + 1);
    }
}

Result<std::string> applicationName(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return malformed("it holds a NUL byte");
    }
    std::optional<std::string_view> group;
    std::optional<std::string_view> name;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = AsciiText::trimmed(text.substr(0, end), blank);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) {
                return malformed("a group header is not closed");
            }
            group = line.substr(1, line.size() - 2);
            continue;
        }
        const auto entry = keyValueOf(line);
        if (!entry || !group) {
            return malformed("a line is neither a group header nor a key in a group");
        }
        if (*group == applicationGroup && entry->key == nameKey) {
            // Tested for presence, not content, so an empty first name still makes a second one a
            // duplicate. A reopened group counts as the same group.
            if (name) {
                return malformed("it names the application twice");
            }
            name = entry->value;
        }
    }
    if (!name) {
        return malformed("it names no application");
    }
    if (!isValidApplicationID(*name)) {
        return malformed("its application name is not a Flatpak application ID");
    }
    return std::string(*name);
}

} // namespace ondrik::FlatpakInfo
