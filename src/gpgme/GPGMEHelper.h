#pragma once

#include "gpgme/GPGMEDecryptResult.h"
#include "gpgme/GPGMEFunctions.h"
#include "gpgme/GPGMEKeyInfo.h"
#include "gpgme/GPGMEOwners.h"
#include "gpgme/GPGMEVerification.h"
#include "gpgme/PathTrust.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// A place GPGME may be loaded from, with the installation roots its real path
// must lie in and who may own the files there.
struct LibraryCandidate {
    std::string path;
    std::vector<std::string> roots;
    OwnerPolicy policy = OwnerPolicy::rootOnly;
};

// The process-wide bridge to GnuPG: loads GPGME once, finds and selects the
// gpg engine, and runs gpg where GPGME has no suitable operation.
class GPGMEHelper {
public:
    GPGMEHelper() = delete;

    static constexpr const char* errorDomain = "GPGMEHelper";
    // The code of errorDomain for a gpg that is missing or no longer trusted.
    static constexpr std::int64_t engineUnavailable = 2;
    static constexpr const char* minimumEngineVersion = "2.4.9";

    // Loading, once per process; later calls return at once.
    static void loadGPGME();
    static bool isGPGMEAvailable();
    static std::optional<std::string> gpgmeVersion();
    static std::optional<std::string> loadedLibraryPath();
    static const GPGMEFunctions& functions();

    // Engine state.
    static void refreshEngineStatus();
    // Only while the detected engine is still trusted.
    static std::optional<std::string> gpgVersion();
    // Checked again in full whenever its files changed; nullopt when the engine is no longer
    // trusted.
    static std::optional<std::string> gpgExecutablePath();
    static bool supportsGPGOption(const std::string& option);

    // Runs the trusted gpg with exactly these arguments; the output (standard
    // output and standard error) only when gpg exits with status 0.
    static Result<SecureBytes> runGPGArguments(const std::vector<std::string>& arguments,
                                               double timeoutSeconds,
                                               std::size_t maximumOutputLength);
    // Whether runGPGArguments passes argument on; it refuses the others with this message.
    static bool isAcceptableArgument(const std::string& argument);
    static constexpr const char* invalidArgumentMessage = "A GnuPG command argument is invalid.";

    // Every operation below runs in a context of its own. A result of
    // nullopt inside a success means GPGME ended without output and without
    // an error; callers turn that into a failure of their own.
    static Result<ContextPtr> createContext();

    static std::optional<GPGMEKeyInfo> keyInfoFromGPGMEKey(gpgme_key_t key);
    // A listing that stops early on an error returns the keys found so far.
    static Result<std::vector<GPGMEKeyInfo>> listKeys(bool secretOnly);
    static Result<std::vector<GPGMEKeyInfo>> listPublicKeys() { return listKeys(false); }
    static Result<std::vector<GPGMEKeyInfo>> listSecretKeys() { return listKeys(true); }
    // Every public key, each marked whether its secret key is available, in one gpg listing.
    static Result<std::vector<GPGMEKeyInfo>> listKeysMarkingSecretOnes();
    // The one key GnuPG finds for name, listed on this context: gpgme_get_key would start a
    // second gpg just to ask the engine's version. missingMessage when none, or more than one,
    // is found.
    static Result<KeyRef> listedKey(gpgme_ctx_t context, const std::string& name, bool secret,
                                    const std::string& missingMessage);
    // The same, remembered from an earlier request while the keyring's files are unchanged: for
    // naming a key to gpg, which judges the key itself when it uses it.
    static Result<KeyRef> lookUpKey(gpgme_ctx_t context, const std::string& name, bool secret,
                                    const std::string& missingMessage);
    // After a change of the keyring by the connector itself.
    static void forgetCachedKeys();
    // The first key GnuPG lists for the pattern; no error when none matches.
    static Result<std::optional<GPGMEKeyInfo>> findKeyForEmail(const std::string& pattern,
                                                               bool secretOnly);
    static Result<GPGMEKeyInfo> findKeyByKeyId(const std::string& identifier);

    // Armored public key block; nullopt when no key matched.
    static Result<std::optional<std::string>> exportPublicKey(const std::string& pattern);
    // Fingerprint of the first key GnuPG reported; nullopt when the key was
    // already present and GnuPG named none.
    static Result<std::optional<std::string>> importPublicKey(std::span<const std::uint8_t> data);

    static Result<std::optional<SecureBytes>>
    encryptData(std::span<const std::uint8_t> plaintext,
                const std::vector<std::string>& recipientFingerprints,
                const std::optional<std::string>& signerFingerprint, bool armor);
    static Result<std::optional<GPGMEDecryptResult>>
    decryptData(std::span<const std::uint8_t> ciphertext);

    // Armored signatures and signed messages.
    static Result<std::optional<std::string>> signWithMode(gpgme_sig_mode_t mode,
                                                           std::span<const std::uint8_t> data,
                                                           const std::string& signerFingerprint,
                                                           bool textMode);
    static Result<std::optional<std::string>>
    createDetachedSignature(std::span<const std::uint8_t> data, const std::string& signer);
    static Result<std::optional<std::string>>
    createDetachedTextSignature(std::span<const std::uint8_t> data, const std::string& signer);
    static Result<std::optional<std::string>> clearSignData(std::span<const std::uint8_t> data,
                                                            const std::string& signer);
    static Result<std::optional<std::string>> opaqueSignData(std::span<const std::uint8_t> data,
                                                             const std::string& signer);
    static Result<std::optional<std::string>>
    createDetachedSignatureForData(std::span<const std::uint8_t> data, const std::string& email);

    // Opaque or clear-signed messages, whose content is extracted.
    static GPGMEVerification verifyOpaqueSignedMessage(std::span<const std::uint8_t> message);
    static GPGMEVerification verifyClearSignedMessage(std::span<const std::uint8_t> message) {
        return verifyOpaqueSignedMessage(message);
    }
    static GPGMEVerification verifyDetachedSignature(std::span<const std::uint8_t> signature,
                                                     std::span<const std::uint8_t> data);

    // The only environment a gpg child process sees.
    static std::map<std::string, std::string> controlledEnvironment();
    // The GnuPG home every gpg child uses; nullopt without a usable account home.
    static std::optional<std::string> gnupgHome();
    static void prepareProcessEnvironment();

    static const std::vector<LibraryCandidate>& libraryCandidates();
    static std::optional<std::string> trustedLibraryPath(const std::string& path);
    static std::optional<std::string> trustedExecutablePath(const std::string& path);
    static std::optional<std::string> engineVersionAtPath(const std::string& path);

    static std::optional<std::string> versionFromText(std::string_view text);
    static std::vector<std::uint64_t> versionComponents(std::string_view text);
    static bool versionMeetsMinimum(std::string_view version);

    // The account's home directory as the password database has it. Tests
    // replace the lookup before first use to work in a throw-away home.
    using AccountHomeLookup = std::function<std::optional<std::string>()>;
    static void replaceAccountHomeLookup(AccountHomeLookup lookup);

private:
    static Result<std::vector<GPGMEKeyInfo>> keysListed(bool secretOnly, bool markSecretOnes);
    // The entry points of the library already loaded: usable inside the
    // once-only load itself, where the public accessors would wait on it.
    static const GPGMEFunctions& loadedFunctions();
    static bool engineMayBeRead();
    static void detectEngineVersion();
    static void configureEngines();
};

} // namespace ondrik
