#pragma once

#include "platform/SecureBytes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ondrik {

// A decrypted message and the verdict on its first signature.
struct GPGMEDecryptResult {
    // Absent when the plaintext is empty.
    std::optional<SecureBytes> decryptedData;
    bool wasSigned = false;
    bool signatureValid = false;
    std::optional<std::string> signerKeyID;
    std::optional<std::string> signerUserID;
    std::optional<std::chrono::sys_seconds> signatureDate;
    std::int64_t signatureState = 0;
};

} // namespace ondrik
