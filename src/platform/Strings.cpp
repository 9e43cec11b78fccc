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
    const auto localeDirectory = executable.parent_path().parent_path() / "share" / "locale";
    bindtextdomain(textDomain, localeDirectory.c_str());
    bind_textdomain_codeset(textDomain, "UTF-8");
}

std::string localized(const char* key, const char* english) {
    const char* translated = dgettext(textDomain, key);
    if (translated == nullptr || translated == key || std::strcmp(translated, key) == 0) {
        return english;
    }
    return translated;
}

} // namespace ondrik::Strings
