/*
 * Finds the folder of gettext tables, binds the text domain to it and looks messages up, falling
 * back to the caller's English. The binding has to come before the lookups, which search the bound
 * folder. translated chains localized and substituted, while substituted alone needs no table.
 */
#include "platform/Strings.h"

#include <cstring>
#include <filesystem>
#include <libintl.h>
#include <system_error>

namespace ondrik::Strings {

namespace {

constexpr const char* textDomain = "ondrik-gpg-connector";

// A folder of compiled tables holds <language>/LC_MESSAGES/<domain>.mo for some language.
bool holdsTables(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto table = entry->path() / "LC_MESSAGES" / (std::string(textDomain) + ".mo");
        // An error set here for a language without a table does not end the loop: increment
        // overwrites it before the condition is tested.
        if (std::filesystem::is_regular_file(table, error)) {
            return true;
        }
    }
    return false;
}

// Beside the executable first (<prefix>/bin beside <prefix>/share, installed, relocated or
// in the build tree alike), then where the build was configured to install.
std::filesystem::path tableFolder() {
    std::filesystem::path installed(ONDRIK_INSTALLED_LOCALE_DIRECTORY);
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return installed;
    }
    const auto beside = executable.parent_path().parent_path() / "share" / "locale";
    // The installed folder is chosen only when it has tables and the one beside the executable has
    // none.
    return holdsTables(beside) || !holdsTables(installed) ? beside : installed;
}

} // namespace

void bindToExecutableLocation() {
    bindtextdomain(textDomain, tableFolder().c_str());
    bind_textdomain_codeset(textDomain, "UTF-8");
}

std::string localized(const char* key, const char* english) {
    const char* translated = dgettext(textDomain, key);
    // dgettext returns key itself when it finds no entry; strcmp also catches an entry that merely
    // repeats the key.
    if (translated == nullptr || translated == key || std::strcmp(translated, key) == 0) {
        return english;
    }
    return translated;
}

std::string translated(const char* english, std::initializer_list<std::string_view> arguments) {
    return substituted(localized(english, english), arguments);
}

std::string substituted(std::string_view pattern,
                        std::initializer_list<std::string_view> arguments) {
    std::string text;
    text.reserve(pattern.size());
    for (std::size_t index = 0; index < pattern.size(); ++index) {
        const char next = index + 1 < pattern.size() ? pattern[index + 1] : '\0';
        const auto argument = static_cast<std::size_t>(next - '1');
        // Inserted arguments are not scanned again, so a "%2" inside one stays as text. With two
        // arguments "%3" is copied unchanged, and "%12" gives the first argument followed by "2".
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
