#pragma once

#include "client/ClientCommand.h"
#include "client/GPGConnectorClient.h"

#include <chrono>
#include <ondrik/gpg-client/Client.h>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// What a request's answer gives the user.
struct CommandAnswer;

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
    Result<bool> present(const ClientCommand& command, CommandAnswer& answer);
    // list-keys narrowed to a PATTERN or to the secret keys, as gpg lists them.
    Result<bool> presentSelectedKeys(const ClientCommand& command);
    // The key gpg would sign with, told on standard error, for a command that names none.
    Result<void> chooseDefaultSigner(ClientCommand& command);
    // decrypt of a message that is only signed is its verification, as gpg -d does it.
    ClientResult<CommandAnswer> decryptOrVerify(ClientCommand& command);
    // import, saying so when the key was already there unchanged, as gpg does.
    ClientResult<CommandAnswer> importKey(const GPGConnectorRequest& request);
    // The keys the user named by address or user ID, named by fingerprint for the connector.
    Result<void> selectKeys(GPGConnectorRequest& request);
    std::optional<Key> lookUp(const std::string& key);
    std::string recipientAdvice(const GPGConnectorRequest& request);
    Result<void> runLifecycle(ClientCommand& command);
    // The keyring's keys, listed once for the command: nothing it asks before a change is made
    // can change them.
    Result<std::vector<Key>> listKeys();
    // The keyring's keys, when they can be listed.
    std::optional<std::vector<Key>> keyring();
    Error lifecycleRefusal(const std::string& key, Error refusal);
    Result<void> confirm(PreparedKeyChange& prepared, const GPGConnectorRequest& change);

    GPGConnectorClientLocation location_;
    std::chrono::milliseconds replyTimeout_;
    Client client_;
    // Said after the failure it explains; already escaped.
    std::string advice_;
    std::optional<std::vector<Key>> listedKeys_;
};

} // namespace ondrik
