#pragma once

#include <string_view>

namespace ondrik {

// What the name and the e-mail address of a new user ID must be. The connector refuses any
// other; the command-line client applies the same rule so that it can say which part is wrong
// before anything is asked.
namespace UserIDRules {

// Valid UTF-8 without control or format characters, and none of < > ( ) [ ], which would blur
// where the parts of gpg's "Name (Comment) <email>" begin.
bool isValidName(std::string_view name);
bool isValidEmail(std::string_view email);

} // namespace UserIDRules
} // namespace ondrik
