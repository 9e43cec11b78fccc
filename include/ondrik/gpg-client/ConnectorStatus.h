#pragma once

#include <cstdint>
#include <ondrik/gpg-client/ConnectorOperation.h>
#include <ondrik/gpg-client/LifecycleCapabilities.h>
#include <optional>
#include <set>
#include <string>

namespace ondrik {

// What the running connector is and offers.
struct ConnectorStatus {
    // The version this client and the connector speak, and the range the connector speaks.
    std::int64_t protocolVersion = 0;
    std::optional<std::int64_t> minimumProtocolVersion;
    std::optional<std::int64_t> maximumProtocolVersion;
    std::string connectorVersion;
    std::optional<std::string> connectorBuild;
    std::optional<std::string> gpgVersion;
    std::optional<std::string> gpgmeVersion;
    // Every operation the connector offers in the negotiated version.
    std::set<ConnectorOperation> operations;
    // The private-key changes the installed GnuPG allows, and the connector's policy on them.
    std::optional<LifecycleCapabilities> lifecycleCapabilities;
    std::optional<std::string> privateKeyLifecyclePolicy;

    [[nodiscard]] bool offers(ConnectorOperation operation) const {
        return operations.count(operation) != 0;
    }
};

} // namespace ondrik
