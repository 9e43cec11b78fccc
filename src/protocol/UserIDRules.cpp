/*
 * Decides whether a name and an e-mail address may stand in a user ID, each from its text alone.
 */
#include "protocol/UserIDRules.h"

#include "platform/UnicodeText.h"
#include "platform/Utf8.h"

#include <cstddef>

namespace ondrik::UserIDRules {

namespace {

constexpr std::size_t maximumNameBytes = 200;
constexpr std::size_t maximumEmailBytes = 320;

} // namespace

bool isValidName(std::string_view name) {
    return !name.empty() && name.size() <= maximumNameBytes && Utf8::isValid(name) &&
           !UnicodeText::hasControlOrFormatCharacter(name) &&
           name.find_first_of("<>()[]") == std::string_view::npos;
}

bool isValidEmail(std::string_view email) {
    if (email.size() > maximumEmailBytes ||
        email.find_first_of("\n\r<>") != std::string_view::npos) {
        return false;
    }
    const std::size_t at = email.rfind('@');
    return at != std::string_view::npos && at != 0 && at + 1 != email.size() &&
           email.substr(at + 1).find('.') != std::string_view::npos;
}

} // namespace ondrik::UserIDRules
