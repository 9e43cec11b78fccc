#include "platform/TeamKeyPair.h"

#include "platform/CodeSignature.h"

namespace ondrik {

// Key generation needs only the random source, which libsodium opens on first use.
TeamKeyPair TeamKeyPair::generate() {
    TeamKeyPair pair;
    pair.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pair.publicKey.data(), pair.secretKey.data());
    return pair;
}

// Signing hashes the stored public half into every signature, so a secret key
// whose public half does not match its seed would only make unverifiable files.
bool TeamKeyPair::isConsistentSecretKey(std::span<const std::uint8_t> secretKey) {
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        return false;
    }
    SecureBytes seed;
    seed.resize(crypto_sign_SEEDBYTES);
    crypto_sign_ed25519_sk_to_seed(seed.data(), secretKey.data());
    SecureBytes derivedSecretKey;
    derivedSecretKey.resize(crypto_sign_SECRETKEYBYTES);
    TeamPublicKey derivedPublicKey{};
    crypto_sign_seed_keypair(derivedPublicKey.data(), derivedSecretKey.data(), seed.data());
    return sodium_memcmp(derivedSecretKey.data(), secretKey.data(), secretKey.size()) == 0;
}

Result<void> TeamKeyPair::checkSecretKey(std::span<const std::uint8_t> secretKey) {
    if (!isConsistentSecretKey(secretKey)) {
        return fail(CodeSignature::error(CodeSignatureError::invalidKey,
                                         "The secret key is not a valid team secret key."));
    }
    return {};
}

} // namespace ondrik
