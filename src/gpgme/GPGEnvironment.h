#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ondrik {

// What every gpg the connector starts, itself or through GPGME, finds around it.
namespace GPGEnvironment {

// The only environment a gpg child process sees.
std::map<std::string, std::string> controlledEnvironment();
// The GnuPG home every gpg child uses; nullopt without a usable account home.
std::optional<std::string> gnupgHome();
// The process's own environment made the controlled one, before GPGME is loaded: GPGME's
// children inherit it.
void prepareProcessEnvironment();

// The account's home directory as the password database has it. Tests
// replace the lookup before first use to work in a throw-away home.
using AccountHomeLookup = std::function<std::optional<std::string>()>;
void replaceAccountHomeLookup(AccountHomeLookup lookup);

} // namespace GPGEnvironment
} // namespace ondrik
