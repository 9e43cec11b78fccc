#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrik {

// The pinentry gpg-agent starts for the connector's GnuPG home, named when its prompt could not
// open. The running agent cannot be asked (GETINFO has no such item, and gpgconf of GnuPG 2.2
// does not list the option), so it is read where the agent reads it: the last pinentry-program
// of the home's gpg-agent.conf, else GnuPG's built-in default, which gpgconf names as its
// pinentry component. Debian's default, /usr/bin/pinentry, is a link that the alternatives
// system points at the chosen pinentry, so the path is resolved.
namespace PinentryProgram {

// The value of the last pinentry-program option of a gpg-agent.conf.
std::optional<std::string> configuredIn(std::string_view agentConfiguration);

// The pinentry of "gpgconf --list-components" output.
std::optional<std::string> defaultIn(std::string_view components);

// The real path of the pinentry, or its name as configured where it cannot be resolved; nullopt
// when nothing names one.
std::optional<std::string> current();

} // namespace PinentryProgram
} // namespace ondrik
