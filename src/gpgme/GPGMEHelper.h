#pragma once

#include "gpgme/GPGCommandRunner.h"
#include "gpgme/GPGEngine.h"
#include "gpgme/GPGKeyCache.h"
#include "gpgme/GPGMEDecryptResult.h"
#include "gpgme/GPGMEKeyInfo.h"
#include "gpgme/GPGMELibrary.h"
#include "gpgme/GPGMEOwners.h"
#include "gpgme/GPGMEVerification.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstdint>
#include <memory>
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
        return Error{errorDomain, engineUnavailable, "The GnuPG executable is unavailable."};
    }

    explicit GPGMEHelper(const GPGMELibrary& library);

    bool isGPGMEAvailable() const { return library_.isAvailable(); }
    const std::optional<std::string>& gpgmeVersion() const { return library_.version(); }
    GPGEngine& engine() { return engine_; }
    const GPGCommandRunner& runner() const { return runner_; }

    // Every operation below runs in a context of its own. A result of
    // nullopt inside a success means GPGME ended without output and without
    // an error; callers turn that into a failure of their own.
    Result<ContextPtr> createContext();

    static std::optional<GPGMEKeyInfo> keyInfoFromGPGMEKey(gpgme_key_t key);
    // A listing that stops early on an error returns the keys found so far.
    Result<std::vector<GPGMEKeyInfo>> listKeys(bool secretOnly);
    Result<std::vector<GPGMEKeyInfo>> listSecretKeys() { return listKeys(true); }
    // Every public key, each marked whether its secret key is available, in one gpg listing.
    Result<std::vector<GPGMEKeyInfo>> listKeysMarkingSecretOnes();
    // The one key GnuPG finds for name, remembered from an earlier request while the keyring's
    // files are unchanged: for naming a key to gpg, which judges the key itself when it uses it.
    Result<KeyRef> lookUpKey(gpgme_ctx_t context, const std::string& name, bool secret,
                             const std::string& missingMessage);
    // The first key GnuPG lists for the pattern; no error when none matches.
    Result<std::optional<GPGMEKeyInfo>> findKeyForEmail(const std::string& pattern,
                                                        bool secretOnly);
    Result<GPGMEKeyInfo> findKeyByKeyId(const std::string& identifier);

    // Armored public key block; nullopt when no key matched.
    Result<std::optional<std::string>> exportPublicKey(const std::string& pattern);
    // Fingerprint of the first key GnuPG reported; nullopt when the key was
    // already present and GnuPG named none.
    Result<std::optional<std::string>> importPublicKey(std::span<const std::uint8_t> data);

    Result<std::optional<SecureBytes>>
    encryptData(std::span<const std::uint8_t> plaintext,
                const std::vector<std::string>& recipientFingerprints,
                const std::optional<std::string>& signerFingerprint, bool armor);
    Result<std::optional<GPGMEDecryptResult>> decryptData(std::span<const std::uint8_t> ciphertext);

    // Armored signatures and signed messages.
    Result<std::optional<std::string>> signWithMode(gpgme_sig_mode_t mode,
                                                    std::span<const std::uint8_t> data,
                                                    const std::string& signerFingerprint,
                                                    bool textMode);
    Result<std::optional<std::string>> createDetachedSignature(std::span<const std::uint8_t> data,
                                                               const std::string& signer);
    Result<std::optional<std::string>>
    createDetachedTextSignature(std::span<const std::uint8_t> data, const std::string& signer);
    Result<std::optional<std::string>> clearSignData(std::span<const std::uint8_t> data,
                                                     const std::string& signer);
    Result<std::optional<std::string>> opaqueSignData(std::span<const std::uint8_t> data,
                                                      const std::string& signer);
    Result<std::optional<std::string>>
    createDetachedSignatureForData(std::span<const std::uint8_t> data, const std::string& email);

    // Opaque or clear-signed messages, whose content is extracted.
    GPGMEVerification verifyOpaqueSignedMessage(std::span<const std::uint8_t> message);
    GPGMEVerification verifyClearSignedMessage(std::span<const std::uint8_t> message) {
        return verifyOpaqueSignedMessage(message);
    }
    GPGMEVerification verifyDetachedSignature(std::span<const std::uint8_t> signature,
                                              std::span<const std::uint8_t> data);

private:
    // The one key GnuPG finds for name, listed on this context: gpgme_get_key would start a
    // second gpg just to ask the engine's version. missingMessage when none, or more than one,
    // is found.
    Result<KeyRef> listedKey(gpgme_ctx_t context, const std::string& name, bool secret,
                             const std::string& missingMessage) const;
    Result<std::vector<GPGMEKeyInfo>> keysListed(bool secretOnly, bool markSecretOnes);

    const GPGMELibrary& library_;
    GPGEngine engine_;
    GPGKeyCache keys_;
    GPGCommandRunner runner_;
};

} // namespace ondrik
