#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "platform/TeamKeyPair.h"

#include <cstdint>
#include <span>
#include <string>

// A team's keys on disk: each file holds one line of Base64 text. Neither writer replaces an
// existing file.
namespace ondrik::TeamKeyFile {

Result<void> writeSecretKey(const std::string& path, std::span<const std::uint8_t> secretKey);
Result<void> writePublicKey(const std::string& path, const TeamPublicKey& publicKey);
// Refuses a file that anyone but its owner may access, as ssh does.
Result<SecureBytes> readSecretKey(const std::string& path);
Result<TeamPublicKey> readPublicKey(const std::string& path);

} // namespace ondrik::TeamKeyFile
