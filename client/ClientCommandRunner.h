#pragma once

#include "client/ClientCommand.h"
#include "client/GPGConnectorClient.h"
#include "protocol/GPGConnectorResponse.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// Carries out one parsed command against the connector, reading the payload from files or
// standard input and printing results; every failure is told on standard error.
class ClientCommandRunner {
public:
    // Long, because an operation may wait while the user answers GnuPG's pinentry.
    static constexpr std::chrono::minutes defaultReplyTimeout{10};

    ClientCommandRunner(GPGConnectorClientLocation location,
                        std::chrono::milliseconds replyTimeout);

    // The exit status, one of ClientExitStatus.
    int run(ClientCommand& command);

private:
    int runRaw();
    // The capabilities of the running connector, when it answers at once.
    std::optional<std::vector<std::string>> runningCapabilities();
    Result<bool> runRequest(ClientCommand& command);
    Result<bool> present(GPGConnectorClient& client, const ClientCommand& command,
                         const GPGConnectorResponse& response);
    // The keys the user named by address or user ID, named by fingerprint for the connector.
    Result<void> selectKeys(GPGConnectorClient& client, GPGConnectorRequest& request);
    std::optional<GPGConnectorKey> lookUp(GPGConnectorClient& client, const std::string& key);
    std::string recipientAdvice(GPGConnectorClient& client, const GPGConnectorRequest& request);
    Result<void> runLifecycle(ClientCommand& command);
    // The keyring's keys, listed once for the command: nothing it asks before a change is made
    // can change them.
    Result<std::vector<GPGConnectorKey>> listKeys(GPGConnectorClient& client);
    // The keyring's keys, when they can be listed.
    std::optional<std::vector<GPGConnectorKey>> keyring(GPGConnectorClient& client);
    Error lifecycleRefusal(GPGConnectorClient& client, const std::string& key, Error refusal);
    Result<void> confirm(GPGConnectorClient& client, const GPGConnectorRequest& change,
                         const GPGConnectorResponse& prepared);
    Result<GPGConnectorResponse> exchange(GPGConnectorClient& client,
                                          const GPGConnectorRequest& request);
    Result<GPGConnectorResponse> exchange(GPGConnectorClient& client,
                                          const GPGConnectorRequest& request,
                                          std::chrono::milliseconds timeout);

    GPGConnectorClientLocation location_;
    std::chrono::milliseconds replyTimeout_;
    // Said after the failure it explains; already escaped.
    std::string advice_;
    std::optional<std::vector<GPGConnectorKey>> listedKeys_;
};

} // namespace ondrik
