#pragma once

#include <optional>
#include <string_view>

namespace ondrik::GnuPGErrorName {

// libgpg-error's symbolic name of a code ("GPG_ERR_UNUSABLE_PUBKEY"), as its header spells it;
// nullopt for a code that header does not name.
std::optional<std::string_view> of(unsigned gnupgCode);

// The code that name stands for.
std::optional<unsigned> code(std::string_view name);

} // namespace ondrik::GnuPGErrorName
