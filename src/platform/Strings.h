#pragma once

#include <string>

namespace ondrik {

// The program's string table (gettext, localisation key as message id).
namespace Strings {

// Binds the text domain to the compiled tables beside the executable
// (<prefix>/share/locale for <prefix>/bin/program), in the build tree and
// when installed alike. Call once at start, after setlocale.
void bindToExecutableLocation();

// The translation of key for the current locale, or english when the table
// has no entry for it.
std::string localized(const char* key, const char* english);

} // namespace Strings
} // namespace ondrik
