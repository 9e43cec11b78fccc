#pragma once

#include "platform/BundleInfo.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <sodium.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

using TeamPublicKey = std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>;

// Who may connect: the signing identifier and team a client's signature must
// name, the key the team signs with, and what a sandboxed or debugged client must be.
struct ClientRequirement {
    ClientRequirement() = default;
    ClientRequirement(std::string mainIdentifier, std::string team, TeamPublicKey key)
        : identifier(std::move(mainIdentifier)), teamIdentifier(std::move(team)),
          teamPublicKey(key) {}

    // The main application's signing identifier.
    std::string identifier;
    std::string teamIdentifier;
    TeamPublicKey teamPublicKey{};
    // The command-line client signs as itself and is admitted only where the build says so.
    std::optional<std::string> commandLineClientIdentifier;
    // A Flatpak client must run as this application; empty means identifier.
    std::string flatpakApplicationID;
    // Only development builds let a debugger drive an admitted client.
    bool admitTracedClients = false;

    static constexpr const char* identifierKey = "ONDRIK_CLIENT_IDENTIFIER";
    static constexpr const char* teamIdentifierKey = "ONDRIK_CLIENT_TEAM_IDENTIFIER";
    static constexpr const char* teamPublicKeyKey = "ONDRIK_CLIENT_TEAM_PUBLIC_KEY";
    static constexpr const char* commandLineClientIdentifierKey =
        "ONDRIK_ADMITTED_COMMAND_LINE_CLIENT_IDENTIFIER";
    static constexpr const char* flatpakApplicationIDKey = "ONDRIK_FLATPAK_APPLICATION_ID";
    static constexpr const char* admitTracedClientsKey = "ONDRIK_ADMIT_TRACED_CLIENTS";

    // The Flatpak application a sandboxed client must be.
    const std::string& requiredFlatpakApplication() const {
        return flatpakApplicationID.empty() ? identifier : flatpakApplicationID;
    }

    // Parses the Base64 public key of a build setting.
    static Result<TeamPublicKey> publicKeyFromBase64(std::string_view text);
    // The requirement the build configured; a missing or malformed setting admits no one.
    static Result<ClientRequirement> fromBundle(const BundleInfo& bundle);
};

struct TeamKeyPair {
    TeamPublicKey publicKey{};
    SecureBytes secretKey; // wiped when released
};

// Detached signatures that bind an executable's size and SHA-256 to a signing
// identifier and a team, in <executable>.ondrik-signature beside it.
namespace CodeSignature {

inline constexpr const char* errorDomain = "CodeSignature";
inline constexpr const char* signatureSuffix = ".ondrik-signature";

// 1 to 255 bytes of [A-Za-z0-9.-].
bool isValidIdentifier(std::string_view identifier);
// Exactly 10 characters of [A-Z0-9].
bool isValidTeamIdentifier(std::string_view teamIdentifier);

TeamKeyPair makeTeamKeyPair();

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

// Key files hold one line of Base64 text. Neither writer replaces an existing file.
Result<void> writeSecretKeyFile(const std::string& path, std::span<const std::uint8_t> secretKey);
Result<void> writePublicKeyFile(const std::string& path, const TeamPublicKey& publicKey);
// Refuses a file that anyone but its owner may access, as ssh does.
Result<SecureBytes> readSecretKeyFile(const std::string& path);
Result<TeamPublicKey> readPublicKeyFile(const std::string& path);

} // namespace CodeSignature
} // namespace ondrik
