#pragma once

#include "gpgme/GPGCommandRunner.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrik {

// What a single import into a throw-away home must have done to be acceptable.
enum class ImportExpectation { newPublicKey, revocationCertificate, revokedKeyUpdate };

// Proves that offered bytes are exactly one new public key before anything
// of them may reach the user's keyring. gpg's own reports are read strictly:
// whatever they do not clearly confirm is a rejection.
class GPGPublicKeyImporter {
public:
    GPGPublicKeyImporter() = delete;

    static constexpr const char* errorDomain = "GPGPublicKeyImporter";
    static constexpr std::int64_t invalidPublicKey = 0;
    static constexpr std::size_t maximumKeyLength = 16'777'216;

    // The status lines of one gpg --import, checked against the key it
    // must concern and what the import was meant to do.
    static bool importStatusAccepted(std::string_view statusText,
                                     std::string_view expectedFingerprint,
                                     ImportExpectation expectation);

    // Whether a colon listing holds a secret key or secret subkey record.
    static bool listingHasSecretKeys(std::string_view listing);

    // The fingerprint of the only primary key in a colon listing, when the
    // home holds no secret key and, if asked, that key is revoked.
    static std::optional<std::string> primaryKeyFingerprint(std::string_view publicListing,
                                                            std::string_view secretListing,
                                                            bool requireRevoked);

    // The armored export of the one new public key the bytes hold, made in a
    // throw-away home that is gone again when this returns.
    static Result<SecureBytes> validate(const GPGCommandRunner& gpg,
                                        std::span<const std::uint8_t> bytes);
};

} // namespace ondrik
