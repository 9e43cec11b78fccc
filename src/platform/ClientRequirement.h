#pragma once

#include "platform/BundleInfo.h"
#include "platform/Result.h"
#include "platform/TeamKeyPair.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ondrik {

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

} // namespace ondrik
