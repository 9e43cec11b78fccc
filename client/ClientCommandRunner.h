#pragma once

#include "client/ClientCommand.h"
#include "client/GPGConnectorClient.h"
#include "protocol/GPGConnectorResponse.h"

#include <chrono>

namespace ondrik {

// Carries out one parsed command against the connector, reading the payload from files or
// standard input and printing results; every failure is told on standard error.
class ClientCommandRunner {
public:
    // Long, because an operation may wait while the user answers GnuPG's pinentry.
    static constexpr std::chrono::minutes defaultReplyTimeout{10};

    ClientCommandRunner(GPGConnectorClientLocation location,
                        std::chrono::milliseconds replyTimeout);

    // The exit status: 0 on success, 1 on any failure or an invalid signature.
    int run(ClientCommand& command);

private:
    int runRaw();
    Result<bool> runRequest(ClientCommand& command);
    Result<void> runLifecycle(ClientCommand& command);
    Result<void> confirm(GPGConnectorClient& client, const GPGConnectorRequest& change,
                         const GPGConnectorResponse& prepared);
    Result<GPGConnectorResponse> exchange(GPGConnectorClient& client,
                                          const GPGConnectorRequest& request);

    GPGConnectorClientLocation location_;
    std::chrono::milliseconds replyTimeout_;
};

} // namespace ondrik
