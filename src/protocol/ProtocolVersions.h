#pragma once

#include "platform/Result.h"
#include "protocol/GPGConnectorLifecycleCapabilities.h"
#include "protocol/GPGConnectorRequest.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace ondrik {

// Capability names, sorted by plain string comparison as responses list them.
using CapabilitySet = std::set<std::string, std::less<>>;

namespace ProtocolVersions {

inline constexpr std::int64_t minimum = 1;
inline constexpr std::int64_t maximum = 2;

inline constexpr const char* externalManagerPolicy = "external-manager-only";
inline constexpr const char* connectorConfirmedPolicy = "connector-confirmed-v2";

const CapabilitySet& version1Capabilities();
const CapabilitySet& version2BaseCapabilities();

// The lifecycle name set that these flags grant.
CapabilitySet lifecycleCapabilityNames(const GPGConnectorLifecycleCapabilities& flags);

// Operation names match exactly; any other name stands for its lower-case form.
std::string capabilityNameForOperation(std::string_view operation);

// What the connector offers to a request written in protocolVersion.
CapabilitySet offeredCapabilities(std::int64_t protocolVersion,
                                  const CapabilitySet& lifecycleNames);

// The negotiated version (always the request's own) or protocolMismatch.
Result<std::int64_t> negotiate(const GPGConnectorRequest& request, const CapabilitySet& offered);

} // namespace ProtocolVersions
} // namespace ondrik
