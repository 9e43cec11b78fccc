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

// Where the connector publishes its endpoint: the same App Group container it resolves.
struct GPGConnectorClientLocation {
    std::string appGroupIdentifier;
    std::optional<std::string> runtimeDirectory;
    std::string fallbackBase;

    // The App Group of this program's bundle, XDG_RUNTIME_DIR and the per-user base under /tmp.
    static GPGConnectorClientLocation fromEnvironment();
};

// One connection to a running connector, trusted only after the endpoint file and the peer
// process have been checked to belong to this user.
class GPGConnectorClient {
public:
    static constexpr const char* errorDomain = "GPGConnectorClient";

    static Result<GPGConnectorClient> connect(const GPGConnectorClientLocation& location);

    // One call at a time; a connection carries any number of them. A call that fails in
    // transport closes the connection, since a late reply would answer the next call.
    Result<ReplyFrame> perform(std::span<const std::uint8_t> request,
                               std::chrono::milliseconds timeout);

    bool connected() const { return socket_.valid(); }

private:
    explicit GPGConnectorClient(FileDescriptor socket) : socket_(std::move(socket)) {}

    FileDescriptor socket_;
};

} // namespace ondrik
