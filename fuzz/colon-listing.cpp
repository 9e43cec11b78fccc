/*
 * Reads a public and a secret key listing twice, with and without the demand that the key be
 * revoked, and checks that the answers agree. An accepted fingerprint is then tested by adding
 * records that must make it disappear. The last check ties the revocation policy to the
 * fingerprint found under that demand.
 */
#include "FuzzSupport.h"
#include "lifecycle/GPGPublicKeyImporter.h"
#include "lifecycle/GPGRevocationImportPolicy.h"
#include "platform/AsciiText.h"

#include <optional>
#include <string>

namespace ondrik {
namespace {

using fuzz::check;

// The leading line feed ends an unfinished last line, so the added record starts on a line of its
// own.
std::string appended(std::string_view text, std::string_view line) {
    return std::string(text) + "\n" + std::string(line) + "\n";
}

std::optional<std::string> fingerprintOf(std::string_view publicListing,
                                         std::string_view secretListing, bool requireRevoked) {
    return GPGPublicKeyImporter::primaryKeyFingerprint(publicListing, secretListing,
                                                       requireRevoked);
}

// Only what the listings can show about the one key they hold: each further record that
// would make the key unsafe to take must refuse it.
void checkAcceptedKey(std::string_view publicListing, std::string_view secretListing,
                      const std::string& fingerprint) {
    check(AsciiText::isHexadecimal(fingerprint) &&
              AsciiText::upperCased(fingerprint) == fingerprint,
          "a fingerprint is upper-case hexadecimal");
    // The fingerprint is in upper case, but the listing may spell it in lower case, so the search
    // runs on an upper-cased copy.
    check(AsciiText::upperCased(publicListing).find(fingerprint) != std::string::npos,
          "a fingerprint comes from the public listing");
    check(!GPGPublicKeyImporter::listingHasSecretKeys(secretListing),
          "a fingerprint comes only with no secret key");
    check(!GPGPublicKeyImporter::listingHasSecretKeys(publicListing),
          "a public listing with secret records is refused");
    // The added record has no key ID or fingerprint, so its mere presence must be enough for
    // refusal.
    check(!fingerprintOf(appended(publicListing, "pub:-:"), secretListing, false),
          "a second primary key leaves no fingerprint");
    check(!fingerprintOf(publicListing, appended(secretListing, "ssb:u:"), false),
          "a secret subkey leaves no fingerprint");
}

} // namespace
} // namespace ondrik

// The expected fingerprint, the public listing and the secret listing, apart by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondrik;
    std::string_view input = fuzz::textOf(data, size);
    const std::string_view expected = fuzz::nextPart(input);
    const std::string_view publicListing = fuzz::nextPart(input);
    // Later NUL bytes stay in the secret listing. With fewer than two in the input, this part is
    // empty.
    const std::string_view secretListing = input;
    const auto fingerprint = fingerprintOf(publicListing, secretListing, false);
    const auto revoked = fingerprintOf(publicListing, secretListing, true);
    // This holds one way: a revoked result needs an equal plain one, but a plain fingerprint may
    // come without a revoked result.
    fuzz::check(!revoked || revoked == fingerprint, "a revoked key is still the same key");
    fuzz::check(fingerprintOf(fuzz::withCarriageReturns(publicListing),
                              fuzz::withCarriageReturns(secretListing), false) == fingerprint,
                "CR LF line ends read like LF");
    if (fingerprint) {
        checkAcceptedKey(publicListing, secretListing, *fingerprint);
    }
    // The expected fingerprint may be in either letter case, as it is upper-cased before
    // comparing. The order of the conditions keeps an empty result from being dereferenced.
    fuzz::check(
        GPGRevocationImportPolicy::revocationIsExclusive(publicListing, secretListing, expected) ==
            (AsciiText::isHexadecimal(expected) && revoked &&
             *revoked == AsciiText::upperCased(expected)),
        "a revocation is exclusive exactly when the only key is the revoked expected one");
    return 0;
}
