#include "protocol/ProtocolVersions.h"

#include "protocol/ConnectorError.h"
#include "protocol/ConnectorLimits.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ondrik::ProtocolVersions {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> operationCapabilities{{
    {"listKeys", "list-keys"},
    {"findKey", "find-key"},
    {"importPublicKey", "import-public-key"},
    {"exportPublicKey", "export-public-key"},
    {"prepareLifecycleMutation", "lifecycle-confirmation"},
    {"applyRevocationCertificate", "lifecycle-apply-revocation-certificate"},
    {"changeExpiration", "lifecycle-change-expiration"},
    {"addUserID", "lifecycle-add-user-id"},
    {"revokeUserID", "lifecycle-revoke-user-id"},
    {"changePassphrase", "lifecycle-change-passphrase"},
    {"generateRevocationCertificate", "lifecycle-generate-revocation-certificate"},
    {"revokeKey", "lifecycle-revoke-key"},
    {"rotateSubkey", "lifecycle-rotate-subkey"},
}};

bool isSpokenVersion(std::int64_t version) {
    return version >= minimum && version <= maximum;
}

bool requiredCapabilitiesAreOffered(const std::vector<std::string>& required,
                                    const CapabilitySet& offered) {
    if (required.size() > ConnectorLimits::requiredCapabilities) {
        return false;
    }
    const bool lengthsValid = std::ranges::all_of(required, [](const std::string& name) {
        return !name.empty() && name.size() <= ConnectorLimits::capabilityNameBytes;
    });
    return lengthsValid && std::ranges::all_of(required, [&](const std::string& name) {
               return offered.contains(name);
           });
}

} // namespace

const CapabilitySet& version1Capabilities() {
    static const CapabilitySet names{"decrypt",
                                     "encrypt",
                                     "export-public-key",
                                     "find-key",
                                     "import-public-key",
                                     "list-keys",
                                     "private-key-lifecycle-external-manager",
                                     "sign",
                                     "status",
                                     "verify"};
    return names;
}

const CapabilitySet& version2BaseCapabilities() {
    static const CapabilitySet names{"decrypt",
                                     "encrypt",
                                     "export-public-key",
                                     "find-key",
                                     "import-public-key",
                                     "lifecycle-confirmation",
                                     "list-keys",
                                     "sign",
                                     "status",
                                     "verify"};
    return names;
}

CapabilitySet lifecycleCapabilityNames(const GPGConnectorLifecycleCapabilities& flags) {
    CapabilitySet names;
    if (flags.canGenerateRevocationCertificate) {
        names.emplace("lifecycle-generate-revocation-certificate");
    }
    if (flags.canApplyRevocationCertificate) {
        names.emplace("lifecycle-apply-revocation-certificate");
    }
    if (flags.canRevokeKey) {
        names.emplace("lifecycle-revoke-key");
    }
    if (flags.canChangeExpiration) {
        names.emplace("lifecycle-change-expiration");
    }
    if (flags.canRotateSigningSubkey || flags.canRotateEncryptionSubkey) {
        names.emplace("lifecycle-rotate-subkey");
    }
    if (flags.canManageUserIDs) {
        names.emplace("lifecycle-add-user-id");
        names.emplace("lifecycle-revoke-user-id");
    }
    if (flags.canChangePassphrase) {
        names.emplace("lifecycle-change-passphrase");
    }
    return names;
}

std::string capabilityNameForOperation(std::string_view operation) {
    for (const auto& [name, capability] : operationCapabilities) {
        if (name == operation) {
            return std::string(capability);
        }
    }
    std::string lowered(operation);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char character) {
        return character >= 'A' && character <= 'Z' ? static_cast<char>(character + 32)
                                                    : static_cast<char>(character);
    });
    return lowered;
}

CapabilitySet offeredCapabilities(std::int64_t protocolVersion,
                                  const CapabilitySet& lifecycleNames) {
    if (protocolVersion == 1) {
        return version1Capabilities();
    }
    CapabilitySet offered = version2BaseCapabilities();
    offered.insert(lifecycleNames.begin(), lifecycleNames.end());
    return offered;
}

Result<std::int64_t> negotiate(const GPGConnectorRequest& request, const CapabilitySet& offered) {
    const std::int64_t version = request.protocolVersion;
    const std::int64_t lowest = request.minimumProtocolVersion.value_or(version);
    const std::int64_t highest = request.maximumProtocolVersion.value_or(version);
    if (!isSpokenVersion(lowest)) {
        return ConnectorError::protocolMismatch();
    }
    if (highest < lowest || highest < minimum) {
        return ConnectorError::protocolMismatch();
    }
    if (version < lowest || version > highest || !isSpokenVersion(version)) {
        return ConnectorError::protocolMismatch();
    }
    if (request.requiredCapabilities &&
        !requiredCapabilitiesAreOffered(*request.requiredCapabilities, offered)) {
        return ConnectorError::protocolMismatch();
    }
    if (version == 2) {
        return version;
    }
    const bool operationInVersion1 =
        version1Capabilities().contains(capabilityNameForOperation(request.operation));
    if (!operationInVersion1 || request.destructiveConfirmationToken ||
        request.confirmationOperation) {
        return ConnectorError::protocolMismatch();
    }
    return version;
}

} // namespace ondrik::ProtocolVersions
