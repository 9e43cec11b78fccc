/*
 * Builds the rule for admitting clients from the build settings. fromBundle first checks the
 * identifier, team and public key, which must all be present and well formed, and then
 * withClientPolicy adds the optional settings. The first check that fails ends the work with an
 * error, so a caller never receives a partly filled requirement.
 */
#include "platform/ClientRequirement.h"

#include "platform/CodeSignature.h"
#include "platform/FlatpakInfo.h"
#include "platform/SigningFile.h"

namespace ondrik {

namespace {

// The settings that widen or narrow whom the team's signature admits.
Result<ClientRequirement> withClientPolicy(const BundleInfo& bundle,
                                           ClientRequirement requirement) {
    requirement.commandLineClientIdentifier =
        bundle.string(ClientRequirement::commandLineClientIdentifierKey);
    // A missing setting is accepted and leaves the field unset, which admits no command-line
    // client; a setting that is present must be a valid identifier.
    if (requirement.commandLineClientIdentifier &&
        !CodeSignature::isValidIdentifier(*requirement.commandLineClientIdentifier)) {
        return fail(
            CodeSignature::error(CodeSignatureError::invalidIdentifier,
                                 "The build names no valid command-line client identifier."));
    }
    // Missing and empty mean the same here: requiredFlatpakApplication then falls back to the main
    // identifier.
    requirement.flatpakApplicationID =
        bundle.string(ClientRequirement::flatpakApplicationIDKey).value_or("");
    if (!requirement.flatpakApplicationID.empty() &&
        !FlatpakInfo::isValidApplicationID(requirement.flatpakApplicationID)) {
        return fail(CodeSignature::error(CodeSignatureError::invalidIdentifier,
                                         "The build names no valid Flatpak application ID."));
    }
    // Only the exact text "1" switches this on. A missing setting compares unequal, so the default
    // is off, and so are spellings such as "true".
    requirement.admitTracedClients =
        bundle.string(ClientRequirement::admitTracedClientsKey) == std::string("1");
    return requirement;
}

} // namespace

Result<TeamPublicKey> ClientRequirement::publicKeyFromBase64(std::string_view text) {
    TeamPublicKey key{};
    if (!SigningFile::decodeBase64Exactly(text, key)) {
        return fail(CodeSignature::error(CodeSignatureError::invalidKey,
                                         "A team public key is the Base64 of 32 bytes."));
    }
    return key;
}

Result<ClientRequirement> ClientRequirement::fromBundle(const BundleInfo& bundle) {
    const std::optional<std::string> identifier = bundle.string(identifierKey);
    const std::optional<std::string> team = bundle.string(teamIdentifierKey);
    const std::optional<std::string> key = bundle.string(teamPublicKeyKey);
    if (!identifier || !CodeSignature::isValidIdentifier(*identifier)) {
        return fail(CodeSignature::error(CodeSignatureError::invalidIdentifier,
                                         "The build names no valid client signing identifier."));
    }
    if (!team || !CodeSignature::isValidTeamIdentifier(*team)) {
        return fail(CodeSignature::error(CodeSignatureError::invalidTeamIdentifier,
                                         "The build names no valid client team identifier."));
    }
    // A missing key is treated like a malformed one. The error below replaces the parser's own, so
    // the message points to the build setting.
    auto publicKey = publicKeyFromBase64(key.value_or(""));
    if (!publicKey) {
        return fail(CodeSignature::error(CodeSignatureError::invalidKey,
                                         "The build names no valid client team public key."));
    }
    ClientRequirement requirement{*identifier, *team, *publicKey};
    return withClientPolicy(bundle, std::move(requirement));
}

} // namespace ondrik
