/*
 * Replays a revocation certificate against a copy of the user's public key in a throw-away gpg
 * home and turns the outcome into a revoked key for the user's keyring. Checking is a fixed chain:
 * export the key, write both inputs, import the key, import the certificate, list the home, export
 * the result. Each link relies on files or keyring state left by earlier ones, and the first
 * failure ends the chain. The import into the user's keyring is a separate, later call that takes
 * the checked export.
 */
#include "lifecycle/GPGRevocationImportPolicy.h"

#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGOutputFormat.h"
#include "lifecycle/GPGPublicKeyImporter.h"
#include "lifecycle/GPGTemporaryHome.h"
#include "platform/AsciiText.h"
#include "platform/Utf8.h"
#include "protocol/ConnectorError.h"

#include <initializer_list>
#include <vector>

namespace ondrik {

namespace {

constexpr const char* errorDomain = "GPGRevocationImportPolicy";
constexpr std::int64_t publicKeyNotExported = 0;
constexpr const char* publicKeyFileName = "public.asc";
constexpr const char* certificateFileName = "revocation.asc";
constexpr const char* revokedKeyFileName = "revoked-public.asc";
constexpr std::string_view armorHeader = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view armorFooter = "-----END PGP PUBLIC KEY BLOCK-----";

// Empty text fails as well as oversized text, so an export that yielded nothing is caught here. A
// size of exactly maximumOutputLength still passes.
bool fitsOutputLimit(std::string_view text) {
    return !text.empty() && text.size() <= GPGOutputFormat::keyChange.maximumOutputLength;
}

Result<SecureBytes> runGPG(const GPGCommandRunner& gpg, const std::vector<std::string>& arguments) {
    return GPGOutputFormat::run(gpg, arguments, GPGOutputFormat::keyChange);
}

Result<SecureBytes> runInHome(const GPGCommandRunner& gpg, const std::string& home,
                              std::initializer_list<std::string> command) {
    std::vector<std::string> arguments = GPGOutputFormat::throwAwayHomeArguments(home);
    arguments.insert(arguments.end(), command);
    return runGPG(gpg, arguments);
}

// The parameter owns the gpg output and dies with this call, so the text is copied into its own
// string. A failed run keeps its error; bytes that are not UTF-8 become invalidResponse.
Result<std::string> utf8Output(Result<SecureBytes> output) {
    if (!output) {
        return fail(std::move(output).error());
    }
    if (!Utf8::isValid(output->view())) {
        return ConnectorError::invalidResponse();
    }
    return std::string(output->view());
}

Result<std::string> exportUserPublicKey(GPGMEHelper& gnupg, const std::string& fingerprint) {
    auto exported = gnupg.exportPublicKey(fingerprint);
    if (!exported) {
        return fail(std::move(exported).error());
    }
    // The outer result reports a failed call, the inner optional a call that worked but gave no
    // key. Both must be checked before the double dereference below.
    if (!exported->has_value()) {
        return fail(Error{errorDomain, publicKeyNotExported,
                          "The public key to revoke could not be exported."});
    }
    if (!fitsOutputLimit(**exported)) {
        return ConnectorError::invalidResponse();
    }
    return std::move(**exported);
}

// importBoundKey and importCertificate look for these two file names, so both files must be in
// place before either runs. A failed first write skips the second.
Result<void> writeInputs(const std::string& home, std::string_view publicKey,
                         std::span<const std::uint8_t> certificate) {
    if (auto written = GPGTemporaryHome::writePrivateFile(home, publicKeyFileName,
                                                          AsciiText::bytesOf(publicKey));
        !written) {
        return written;
    }
    return GPGTemporaryHome::writePrivateFile(home, certificateFileName, certificate);
}

// Has to precede importCertificate, because gpg can attach a revocation only to a key the home
// already holds. The home starts without keys, so the report must show a new public key, not an
// update.
Result<void> importBoundKey(const GPGCommandRunner& gpg, const std::string& home,
                            const std::string& fingerprint) {
    auto status =
        GPGRevocationImportPolicy::importKeyFile(gpg, home + "/" + publicKeyFileName, home);
    if (!status) {
        return fail(std::move(status).error());
    }
    if (!GPGPublicKeyImporter::importStatusAccepted(*status, fingerprint,
                                                    ImportExpectation::newPublicKey)) {
        return ConnectorError::invalidResponse();
    }
    return {};
}

// gpg fails the whole run for a certificate of a key the home does not hold,
// so a failed run is a refused certificate.
Result<void> importCertificate(const GPGCommandRunner& gpg, const std::string& home,
                               const std::string& fingerprint) {
    auto status =
        GPGRevocationImportPolicy::importKeyFile(gpg, home + "/" + certificateFileName, home);
    if (!status) {
        return ConnectorError::invalidRequest("The revocation certificate could not be validated");
    }
    // A run can succeed and still have brought in something other than a revocation of this
    // fingerprint, so the status lines decide, not success alone.
    if (!GPGPublicKeyImporter::importStatusAccepted(*status, fingerprint,
                                                    ImportExpectation::revocationCertificate)) {
        return ConnectorError::invalidRequest(
            "The revocation certificate contains unexpected key data");
    }
    return {};
}

Result<std::string> colonListing(const GPGCommandRunner& gpg, const std::string& home,
                                 const char* listCommand) {
    return utf8Output(runInHome(gpg, home, {"--with-colons", "--fingerprint", listCommand}));
}

// The import report alone cannot show what the home holds afterwards; the
// listings can.
Result<void> checkExclusivelyRevoked(const GPGCommandRunner& gpg, const std::string& home,
                                     const std::string& fingerprint) {
    // One revoked primary key must show in the public listing and no key in the secret one, so
    // both are needed. A failed listing is an error, not an empty home.
    auto publicListing = colonListing(gpg, home, "--list-keys");
    if (!publicListing) {
        return fail(std::move(publicListing).error());
    }
    auto secretListing = colonListing(gpg, home, "--list-secret-keys");
    if (!secretListing) {
        return fail(std::move(secretListing).error());
    }
    if (!GPGRevocationImportPolicy::revocationIsExclusive(*publicListing, *secretListing,
                                                          fingerprint)) {
        return ConnectorError::invalidRequest(
            "The revocation certificate does not exclusively revoke this key");
    }
    return {};
}

// With "!" only the primary key and its revocation travel: merged into the
// user's keyring, they revoke the key there while it keeps its own subkeys.
Result<SecureBytes> exportRevokedKey(const GPGCommandRunner& gpg, const std::string& home,
                                     const std::string& fingerprint) {
    auto exported = runInHome(gpg, home, {"--yes", "--armor", "--export", fingerprint + "!"});
    if (!exported) {
        return exported;
    }
    // Both views point into the buffer owned by exported, which has to live until the copy at the
    // end is made.
    const std::string_view text = exported->view();
    const std::string_view armored = AsciiText::trimmed(text, " \t\r\n\v\f");
    // Size and encoding are checked on the full output, the armor lines on the trimmed text;
    // otherwise a newline after the footer would make ends_with fail.
    if (!fitsOutputLimit(text) || !Utf8::isValid(text) || !armored.starts_with(armorHeader) ||
        !armored.ends_with(armorFooter)) {
        return ConnectorError::invalidResponse();
    }
    return SecureBytes(armored);
}

Result<SecureBytes> revokeInHome(const GPGCommandRunner& gpg, const std::string& home,
                                 std::string_view publicKey,
                                 std::span<const std::uint8_t> certificate,
                                 const std::string& fingerprint) {
    if (auto written = writeInputs(home, publicKey, certificate); !written) {
        return fail(written.error());
    }
    if (auto imported = importBoundKey(gpg, home, fingerprint); !imported) {
        return fail(imported.error());
    }
    if (auto revoked = importCertificate(gpg, home, fingerprint); !revoked) {
        return fail(revoked.error());
    }
    if (auto exclusive = checkExclusivelyRevoked(gpg, home, fingerprint); !exclusive) {
        return fail(exclusive.error());
    }
    return exportRevokedKey(gpg, home, fingerprint);
}

} // namespace

Result<SecureBytes> GPGRevocationImportPolicy::checkRevocationCertificate(
    GPGMEHelper& gnupg, std::span<const std::uint8_t> certificate, const std::string& fingerprint) {
    const auto publicKey = exportUserPublicKey(gnupg, fingerprint);
    if (!publicKey) {
        return fail(publicKey.error());
    }
    // This has to stay a named object until revokeInHome returns, since the gpg runs in there work
    // on its path.
    auto home = GPGTemporaryHome::create();
    if (!home) {
        return fail(std::move(home).error());
    }
    return revokeInHome(gnupg.runner(), home->path(), *publicKey, certificate, fingerprint);
}

// Precondition: revokedKey is the export that checkRevocationCertificate returned. The status text
// is judged after gpg has already worked on the user's keyring, so a rejection here reports the
// outcome and does not undo it.
Result<void>
GPGRevocationImportPolicy::importRevokedPublicKey(const GPGCommandRunner& gpg,
                                                  std::span<const std::uint8_t> revokedKey,
                                                  const std::string& fingerprint) {
    auto home = GPGTemporaryHome::create();
    if (!home) {
        return fail(std::move(home).error());
    }
    if (auto written =
            GPGTemporaryHome::writePrivateFile(home->path(), revokedKeyFileName, revokedKey);
        !written) {
        return written;
    }
    // The temporary home only holds the input file; nullopt makes gpg import into the user's
    // keyring instead of that directory.
    auto status = importKeyFile(gpg, home->path() + "/" + revokedKeyFileName, std::nullopt);
    if (!status) {
        return fail(std::move(status).error());
    }
    if (!GPGPublicKeyImporter::importStatusAccepted(*status, fingerprint,
                                                    ImportExpectation::revokedKeyUpdate)) {
        return ConnectorError::invalidResponse();
    }
    return {};
}

Result<std::string>
GPGRevocationImportPolicy::importKeyFile(const GPGCommandRunner& gpg, const std::string& path,
                                         const std::optional<std::string>& home) {
    // Status lines go to descriptor 1, standard output, because that is the text this function
    // returns. The named list keeps its strings alive until the function ends, so both branches
    // can copy from it.
    const std::initializer_list<std::string> command{"--yes", "--status-fd", "1", "--import", path};
    if (home) {
        return utf8Output(runInHome(gpg, *home, command));
    }
    // Without a home option gpg uses its default home. --batch keeps it from asking questions,
    // --no-auto-key-locate from looking for keys elsewhere.
    std::vector<std::string> arguments{"--batch", "--no-auto-key-locate"};
    arguments.insert(arguments.end(), command);
    return utf8Output(runGPG(gpg, arguments));
}

bool GPGRevocationImportPolicy::revocationIsExclusive(std::string_view publicListing,
                                                      std::string_view secretListing,
                                                      std::string_view expectedFingerprint) {
    if (!AsciiText::isHexadecimal(expectedFingerprint)) {
        return false;
    }
    const auto revoked =
        GPGPublicKeyImporter::primaryKeyFingerprint(publicListing, secretListing, true);
    // An empty optional never equals a string, so listings without an acceptable primary key give
    // false. An expected "ab12" is compared as "AB12", so the caller may pass either case.
    return revoked == AsciiText::upperCased(expectedFingerprint);
}

} // namespace ondrik
