#pragma once

#include "platform/ClientRequirement.h"
#include "platform/Result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ondrik {

enum class CodeSignatureError : std::int64_t {
    unreadableExecutable = 1,
    unreadableSignature = 2,
    malformedSignature = 3,
    identifierMismatch = 4,
    teamMismatch = 5,
    badSignature = 6,
    digestMismatch = 7,
    invalidIdentifier = 8,
    invalidTeamIdentifier = 9,
    invalidKey = 10,
    unreadableKeyFile = 11,
    insecureKeyFile = 12,
    unwritableFile = 13,
    libraryUnavailable = 14,
    sizeMismatch = 15,
};

// Detached signatures that bind an executable's size and SHA-256 to a signing
// identifier and a team, in <executable>.ondrik-signature beside it.
namespace CodeSignature {

inline constexpr const char* errorDomain = "CodeSignature";
inline constexpr const char* signatureSuffix = ".ondrik-signature";

// A failure of signing, of checking a signature or of the team's key files.
Error error(CodeSignatureError code, std::string message);

// 1 to 255 bytes of [A-Za-z0-9.-].
bool isValidIdentifier(std::string_view identifier);
// Exactly 10 characters of [A-Z0-9].
bool isValidTeamIdentifier(std::string_view teamIdentifier);

// Writes <executablePath>.ondrik-signature, replacing an older one atomically.
Result<void> signExecutable(const std::string& executablePath, std::string_view identifier,
                            std::string_view teamIdentifier,
                            std::span<const std::uint8_t> secretKey);

// The bytes hashed are read through the descriptor from offset 0, so they are
// those of the very file the caller opened, whatever its path names now; the
// signature is read through its own descriptor, and signatureName only names it.
// No byte of the executable is read unless its size is the one signed, so a huge
// file beside a real signature costs one fstat, not a hash of all of it.
Result<void> verifyExecutable(int executableDescriptor, int signatureDescriptor,
                              const std::string& signatureName,
                              const ClientRequirement& requirement);

// Opens executablePath and checks it against executablePath + signatureSuffix.
Result<void> verifyExecutableAt(const std::string& executablePath,
                                const ClientRequirement& requirement);

} // namespace CodeSignature
} // namespace ondrik
