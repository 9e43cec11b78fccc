#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <string_view>

namespace ondrik::OpenPGPArmor {

// The binary OpenPGP that one armored block encodes: the Base64 between the armor headers and
// the checksum line. The connector always armors signatures and keys; gpg users who ask for
// --binary get what gpg itself would write.
Result<SecureBytes> dearmored(std::string_view armored);

// The text begins a cleartext signed message (after blank space), as gpg tells one apart.
bool isCleartextSigned(std::string_view text);

} // namespace ondrik::OpenPGPArmor
