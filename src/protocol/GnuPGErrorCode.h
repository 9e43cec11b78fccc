#pragma once

#include <ondrik/gpg-client/ConnectorErrorCode.h>
#include <optional>
#include <string_view>

// GnuPG's own error codes (gpg_err_code_t): what the connector names them on the wire and which
// cause each stands for. Only what runs GnuPG or shows its words needs these, and libgpg-error
// with them.
namespace ondrik::GnuPGErrorCode {

// libgpg-error's symbolic name of a code ("GPG_ERR_UNUSABLE_PUBKEY"), as its header spells it;
// nullopt for a code that header does not name.
std::optional<std::string_view> nameOf(unsigned gnupgCode);

// The code that name stands for.
std::optional<unsigned> named(std::string_view name);

// The cause a code stands for; gnupgFailed for any not told apart.
ConnectorErrorCode causeOf(unsigned gnupgCode);

} // namespace ondrik::GnuPGErrorCode
