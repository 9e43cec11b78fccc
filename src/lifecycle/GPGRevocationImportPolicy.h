#pragma once

#include "gpgme/GPGMEHelper.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrik {

// A revocation certificate never reaches the user's keyring as received: it
// is proven in a throw-away home to revoke exactly the bound key, and only
// gpg's export of the revoked key is imported into the user's keyring.
namespace GPGRevocationImportPolicy {

// The revoked public key as armored text (UTF-8 bytes), or the reason the
// certificate was refused.
Result<SecureBytes> checkRevocationCertificate(GPGMEHelper& gnupg,
                                               std::span<const std::uint8_t> certificate,
                                               const std::string& fingerprint);

// Imports the revoked key into the user's keyring and checks gpg's report.
Result<void> importRevokedPublicKey(const GPGCommandRunner& gpg,
                                    std::span<const std::uint8_t> revokedKey,
                                    const std::string& fingerprint);

// gpg's status text of importing a file, into home or (without one) into the
// user's keyring.
Result<std::string> importKeyFile(const GPGCommandRunner& gpg, const std::string& path,
                                  const std::optional<std::string>& home);

bool revocationIsExclusive(std::string_view publicListing, std::string_view secretListing,
                           std::string_view expectedFingerprint);

} // namespace GPGRevocationImportPolicy
} // namespace ondrik
