#pragma once

#include <optional>
#include <string>

namespace ondrik {

// The home folder the password database gives this process's user. The keyring, the
// autostart entry and the connector's own files belong to the account, wherever HOME or
// GNUPGHOME of the caller point.
namespace AccountHome {

// nullopt when the database has no entry, or no home, for the user.
std::optional<std::string> fromPasswordDatabase();

} // namespace AccountHome
} // namespace ondrik
