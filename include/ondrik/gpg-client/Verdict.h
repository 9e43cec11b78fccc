#pragma once

#include <chrono>
#include <ondrik/gpg-client/Key.h>
#include <ondrik/gpg-client/SignatureState.h>
#include <optional>
#include <string>

namespace ondrik {

// The verdict on a verified or decrypted message's signature.
struct Verdict {
    SignatureState state = SignatureState::notSigned;
    // The signer as the signature names it: a fingerprint or key ID, and the user ID GnuPG
    // gave.
    std::optional<std::string> signerKeyID;
    std::optional<std::string> signerUserID;
    std::optional<std::chrono::sys_seconds> signatureDate;
    // The signer's key, when the keyring has it.
    std::optional<Key> signer;

    // Whether the content may be used as signed by the signer.
    [[nodiscard]] bool good() const {
        return state == SignatureState::valid || state == SignatureState::validExpiredKey;
    }
};

} // namespace ondrik
