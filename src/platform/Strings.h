#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ondrik {

// The program's string table (gettext, localisation key as message id).
namespace Strings {

// Binds the text domain to the compiled tables beside the executable
// (<prefix>/share/locale for <prefix>/bin/program), in the build tree, installed
// and relocated alike; without tables there, to the configured install prefix's.
// Call once at start, after setlocale.
void bindToExecutableLocation();

// The translation of key for the current locale, or english when the table
// has no entry for it.
std::string localized(const char* key, const char* english);

// The translation of english, which is its own message id, with %1 to %9 replaced by the
// arguments in order.
std::string translated(const char* english, std::initializer_list<std::string_view> arguments = {});

// pattern itself, untranslated, with %1 to %9 replaced the same way: for the wire's English.
std::string substituted(std::string_view pattern,
                        std::initializer_list<std::string_view> arguments);

} // namespace Strings
} // namespace ondrik
