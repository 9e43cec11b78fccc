/*
 * Decides which capabilities are offered in each protocol version and whether a request can be
 * served in the version it names. The names come from the table of operations, and those for
 * lifecycle changes are added from flags, for version 2 only. A caller first gets the set from
 * offeredCapabilities() and then passes it to negotiate(), which checks the request's version
 * range, its required capabilities and the limits of version 1.
 */
#include "protocol/ProtocolVersions.h"

#include "protocol/ConnectorError.h"
#include "protocol/ConnectorLimits.h"
#include "protocol/ConnectorOperation.h"

#include <algorithm>

namespace ondrik::ProtocolVersions {

namespace {

using Operation = ConnectorOperation;

// The capabilities of the operations that exist in a version and need no grant of GnuPG.
CapabilitySet capabilitiesOfOperations(std::int64_t protocolVersion) {
    CapabilitySet names;
    for (const ConnectorOperationInfo& row : ConnectorOperations::all()) {
        // The comparison is cumulative, so version 2 also includes the operations of version 1.
        // Lifecycle changes are left out here because lifecycleCapabilityNames() adds them by
        // flag.
        if (row.protocolVersion <= protocolVersion &&
            row.kind != ConnectorOperationKind::lifecycleChange) {
            names.emplace(row.capability);
        }
    }
    return names;
}

bool isSpokenVersion(std::int64_t version) {
    return version >= minimum && version <= maximum;
}

bool requiredCapabilitiesAreOffered(const std::vector<std::string>& required,
                                    const CapabilitySet& offered) {
    // The count and the length of each name are checked before any lookup, so an oversized list is
    // refused even if its names are all offered. An empty list passes.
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

// Built on the first call and shared from then on, so the reference stays valid until the program
// ends.
const CapabilitySet& version1Capabilities() {
    static const CapabilitySet names = [] {
        CapabilitySet version1 = capabilitiesOfOperations(1);
        version1.emplace("private-key-lifecycle-external-manager");
        return version1;
    }();
    return names;
}

const CapabilitySet& version2BaseCapabilities() {
    static const CapabilitySet names = capabilitiesOfOperations(2);
    return names;
}

CapabilitySet lifecycleCapabilityNames(const GPGConnectorLifecycleCapabilities& flags) {
    CapabilitySet names;
    const auto grant = [&names](bool granted, Operation operation) {
        if (granted) {
            names.emplace(ConnectorOperations::of(operation).capability);
        }
    };
    grant(flags.canGenerateRevocationCertificate, Operation::generateRevocationCertificate);
    grant(flags.canApplyRevocationCertificate, Operation::applyRevocationCertificate);
    grant(flags.canRevokeKey, Operation::revokeKey);
    grant(flags.canChangeExpiration, Operation::changeExpiration);
    // One name covers both kinds of subkey, so either flag is enough to grant it, and the name
    // alone does not tell which kind can be rotated.
    grant(flags.canRotateSigningSubkey || flags.canRotateEncryptionSubkey, Operation::rotateSubkey);
    grant(flags.canManageUserIDs, Operation::addUserID);
    grant(flags.canManageUserIDs, Operation::revokeUserID);
    grant(flags.canChangePassphrase, Operation::changePassphrase);
    return names;
}

std::string capabilityNameForOperation(std::string_view operation) {
    if (const auto known = ConnectorOperations::named(operation)) {
        return std::string(ConnectorOperations::of(*known).capability);
    }
    std::string lowered(operation);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char character) {
        // Only ASCII letters change, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other
        // bytes are kept.
        return character >= 'A' && character <= 'Z' ? static_cast<char>(character + 32)
                                                    : static_cast<char>(character);
    });
    return lowered;
}

CapabilitySet offeredCapabilities(std::int64_t protocolVersion,
                                  const CapabilitySet& lifecycleNames) {
    // Version 1 ignores the lifecycle names. Any other number gets the version 2 set, even one
    // that is not spoken; negotiate() is what refuses it.
    if (protocolVersion == 1) {
        return version1Capabilities();
    }
    CapabilitySet offered = version2BaseCapabilities();
    offered.insert(lifecycleNames.begin(), lifecycleNames.end());
    return offered;
}

Result<std::int64_t> negotiate(const GPGConnectorRequest& request, const CapabilitySet& offered) {
    const std::int64_t version = request.protocolVersion;
    // A missing bound falls back to the request's own version, so a request with neither has a
    // range of just that version.
    const std::int64_t lowest = request.minimumProtocolVersion.value_or(version);
    const std::int64_t highest = request.maximumProtocolVersion.value_or(version);
    if (!isSpokenVersion(lowest)) {
        return ConnectorError::protocolMismatch();
    }
    if (highest < lowest || highest < minimum) {
        return ConnectorError::protocolMismatch();
    }
    // The highest bound may exceed what is spoken, but the version itself may not. Version 2 with
    // range 1 to 3 passes; version 3 with the same range is refused rather than lowered to 2.
    if (version < lowest || version > highest || !isSpokenVersion(version)) {
        return ConnectorError::protocolMismatch();
    }
    if (request.requiredCapabilities &&
        !requiredCapabilitiesAreOffered(*request.requiredCapabilities, offered)) {
        return ConnectorError::protocolMismatch();
    }
    // A version 2 request is accepted without a look at its operation, so an unknown or ungranted
    // one is not refused here.
    if (version == 2) {
        return version;
    }
    const bool operationInVersion1 =
        version1Capabilities().contains(capabilityNameForOperation(request.operation));
    // A request in version 1 may not carry either confirmation field, even for an operation that
    // version has.
    if (!operationInVersion1 || request.destructiveConfirmationToken ||
        request.confirmationOperation) {
        return ConnectorError::protocolMismatch();
    }
    return version;
}

} // namespace ondrik::ProtocolVersions
