#pragma once

#include "gpgme/GPGCommandRunner.h"
#include "gpgme/GPGEngine.h"
#include "gpgme/GPGKeyCache.h"
#include "gpgme/GPGMEDecryptResult.h"
#include "gpgme/GPGMEKeyInfo.h"
#include "gpgme/GPGMELibrary.h"
#include "gpgme/GPGMEOwners.h"
#include "gpgme/GPGMEVerification.h"
#include "gpgme/SignatureKind.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorErrorCode.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondrik {

// The bridge to GnuPG: the loaded GPGME, the gpg it runs, the keys found for earlier
// requests and the runner for what GPGME cannot do. A program makes one over the library it
// loaded, which must outlive it; whoever holds it may use it from any thread.
class GPGMEHelper {
public:
    static constexpr const char* errorDomain = "GPGMEHelper";
    // The code of errorDomain for a gpg that is missing or no longer trusted.
    static constexpr std::int64_t engineUnavailable = 2;
    static Error unavailableEngineError() {
        return ConnectorErrorCodes::withCode(
            Error{errorDomain, engineUnavailable, "The GnuPG executable is unavailable."},
            ConnectorErrorCode::gpgUnavailable);
    }
    // What a call reports that GPGME ended without output and without an error.
    static Error finishedWithoutResult() {
        return Error{errorDomain, 3, "GnuPG finished without a result."};
    }

    explicit GPGMEHelper(const GPGMELibrary& library);

    bool isGPGMEAvailable() const { return library_.isAvailable(); }
    const std::optional<std::string>& gpgmeVersion() const { return library_.version(); }
    GPGEngine& engine() { return engine_; }
    const GPGCommandRunner& runner() const { return runner_; }

    // Every operation below runs in a context of its own.

    // A listing that stops early on an error returns the keys found so far.
    Result<std::vector<GPGMEKeyInfo>> listSecretKeys();
    // Every public key, each marked whether its secret key is available, in one gpg listing.
    Result<std::vector<GPGMEKeyInfo>> listKeysMarkingSecretOnes();
    Result<GPGMEKeyInfo> findKeyByKeyId(const std::string& identifier);

    // Armored public key block; nullopt when no key matched.
    Result<std::optional<std::string>> exportPublicKey(const std::string& pattern);
    // Fingerprint of the first key GnuPG reported.
    Result<std::string> importPublicKey(std::span<const std::uint8_t> data);

    Result<SecureBytes> encryptData(std::span<const std::uint8_t> plaintext,
                                    const std::vector<std::string>& recipientFingerprints,
                                    const std::optional<std::string>& signerFingerprint,
                                    bool armor);
    Result<GPGMEDecryptResult> decryptData(std::span<const std::uint8_t> ciphertext);

    // An armored signature of the kind, or the signed message, by the signer's secret key.
    Result<std::string> sign(SignatureKind kind, std::span<const std::uint8_t> data,
                             const std::string& signer);
    // The verdict on a signature of the kind. A detached one covers data and comes as
    // signature; a clear-signed or opaque message comes as data, with signature empty, and
    // its content is extracted.
    GPGMEVerification verify(SignatureKind kind, std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> signature);

private:
    Result<ContextPtr> createContext();
    // The one key GnuPG finds for name, remembered from an earlier request while the keyring's
    // files are unchanged: for naming a key to gpg, which judges the key itself when it uses it.
    Result<KeyRef> lookUpKey(gpgme_ctx_t context, const std::string& name, bool secret,
                             const std::string& missingMessage);
    // Recipient keys in list order; the first that cannot be found fails the whole call.
    Result<std::vector<KeyRef>> recipientKeys(gpgme_ctx_t context,
                                              const std::vector<std::string>& fingerprints);
    // The one key GnuPG finds for name, listed on this context: gpgme_get_key would start a
    // second gpg just to ask the engine's version. missingMessage when none, or more than one,
    // is found.
    Result<KeyRef> listedKey(gpgme_ctx_t context, const std::string& name, bool secret,
                             const std::string& missingMessage) const;
    Result<std::vector<GPGMEKeyInfo>> keysListed(bool secretOnly, bool markSecretOnes);
    GPGMEVerification verifyMessage(std::span<const std::uint8_t> message);
    GPGMEVerification verifyDetached(std::span<const std::uint8_t> signature,
                                     std::span<const std::uint8_t> data);

    const GPGMELibrary& library_;
    GPGEngine engine_;
    GPGKeyCache keys_;
    GPGCommandRunner runner_;
};

} // namespace ondrik
