/*
 * Looks up translations with gettext and fills in numbered placeholders. translated fetches its
 * pattern through localized, which falls back to the English text.
 */
#include "platform/Strings.h"

#include <cstring>
#include <filesystem>
#include <libintl.h>
#include <system_error>

namespace ondrik::Strings {

namespace {
constexpr const char* textDomain = "ondrik-gpg-connector";
}

void bindToExecutableLocation() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return;
    }
    // An executable at /usr/bin/program gives /usr/share/locale.
    const auto localeDirectory = executable.parent_path().parent_path() / "share" / "locale";
    bindtextdomain(textDomain, localeDirectory.c_str());
    bind_textdomain_codeset(textDomain, "UTF-8");
}

std::string localized(const char* key, const char* english) {
    const char* translated = dgettext(textDomain, key);
    // gettext hands back the message id when it finds no translation.
    if (translated == nullptr || translated == key || std::strcmp(translated, key) == 0) {
        return english;
    }
    return translated;
}

std::string translated(const char* english, std::initializer_list<std::string_view> arguments) {
    const std::string pattern = localized(english, english);
    std::string text;
    text.reserve(pattern.size());
    for (std::size_t index = 0; index < pattern.size(); ++index) {
        const char next = index + 1 < pattern.size() ? pattern[index + 1] : '\0';
        // A character below '1' wraps to a huge index here, but the range test below rejects it.
        const auto argument = static_cast<std::size_t>(next - '1');
        // With arguments "a" and "b", "%2 %1 %3" becomes "b a %3". Inserted text is not scanned
        // again.
        if (pattern[index] == '%' && next >= '1' && next <= '9' && argument < arguments.size()) {
            text += *(arguments.begin() + argument);
            ++index;
        } else {
            text += pattern[index];
        }
    }
    return text;
}

} // namespace ondrik::Strings
