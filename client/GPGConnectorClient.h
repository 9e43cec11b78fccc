#pragma once

#include "platform/FileDescriptor.h"
#include "platform/Result.h"
#include "service/FrameCodec.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ondrik {

enum class GPGConnectorClientError : std::int64_t {
    runtimeDirectoryUnavailable = 1,
    connectorNotRunning = 2,
    untrustedEndpoint = 3,
    serverOfAnotherUser = 4,
    connectionFailed = 5,
    connectionClosed = 6,
    requestTooLarge = 7,
    timedOut = 8,
    invalidReply = 9,
    containerNotShared = 10,
};

// Where the connector publishes its endpoint: the main application's own Flatpak runtime
// folder, <runtime directory>/app/<application ID>, or without a runtime directory the same
// folders under the per-user base in the home (~/.cache/ondrik-gpg-connector); the same folder
// the connector resolves.
struct GPGConnectorClientLocation {
    std::string applicationID;
    std::optional<std::string> runtimeDirectory;
    std::string fallbackBase;

    // The application of this program's build, the runtime directory (XDG_RUNTIME_DIR, else
    // /run/user/<uid>) and the per-user base under the home.
    static GPGConnectorClientLocation fromEnvironment();
};

// One connection to a running connector, trusted only after the endpoint file, its folder and
// the peer process have been checked to belong to this user and the connector has let this
// program speak.
class GPGConnectorClient {
public:
    static constexpr const char* errorDomain = "GPGConnectorClient";

    static Result<GPGConnectorClient> connect(const GPGConnectorClientLocation& location);

    // One call at a time; a connection carries any number of them. A connection the connector
    // closed while it was idle is opened again first. A call that fails in transport closes the
    // connection, since a late reply would answer the next call.
    Result<ReplyFrame> perform(std::span<const std::uint8_t> request,
                               std::chrono::milliseconds timeout);

    bool connected() const { return socket_.valid(); }

private:
    GPGConnectorClient(FileDescriptor socket, GPGConnectorClientLocation location)
        : socket_(std::move(socket)), location_(std::move(location)) {}

    static Result<FileDescriptor> open(const GPGConnectorClientLocation& location);

    FileDescriptor socket_;
    GPGConnectorClientLocation location_;
};

} // namespace ondrik
