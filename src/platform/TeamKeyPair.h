#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <array>
#include <cstdint>
#include <sodium.h>
#include <span>

namespace ondrik {

using TeamPublicKey = std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>;

// The Ed25519 key pair a team signs its programs with.
struct TeamKeyPair {
    TeamPublicKey publicKey{};
    SecureBytes secretKey; // wiped when released

    static TeamKeyPair generate();

    // Whether secretKey is a whole secret key whose stored public half belongs to its seed.
    static bool isConsistentSecretKey(std::span<const std::uint8_t> secretKey);
    // The same, as the failure a signer reports.
    static Result<void> checkSecretKey(std::span<const std::uint8_t> secretKey);
};

} // namespace ondrik
