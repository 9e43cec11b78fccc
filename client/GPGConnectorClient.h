#pragma once

#include "platform/FileDescriptor.h"
#include "platform/Result.h"
#include "service/FrameCodec.h"

#include <chrono>
#include <cstdint>
#include <ondrik/gpg-client/ConnectorLocation.h>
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
    connectionLost = 6,
    requestTooLarge = 7,
    timedOut = 8,
    invalidReply = 9,
    containerNotShared = 10,
    // The connector closed the connection before letting this program speak.
    notAdmitted = 11,
};

// The client library's name for the connector's location.
using GPGConnectorClientLocation = ConnectorLocation;

// One connection to a running connector, trusted only after the endpoint file, its folder and
// the peer process have been checked to belong to this user and the connector has let this
// program speak. Without an endpoint file, or when the socket it names is gone, the connection
// goes to the socket unit's socket in the same folder (checked the same way), which starts the
// connector.
class GPGConnectorClient {
public:
    static constexpr const char* errorDomain = "GPGConnectorClient";

    // When a call must be answered, and the whole time it was given, which its failure names.
    struct Deadline {
        std::chrono::steady_clock::time_point at;
        std::chrono::milliseconds given{0};

        static Deadline after(std::chrono::milliseconds given) {
            return Deadline{std::chrono::steady_clock::now() + given, given};
        }
        static Deadline none() { return Deadline{std::chrono::steady_clock::time_point::max()}; }
    };

    // Admission is awaited until the deadline, and at most as long as the connector gives a
    // client to be admitted.
    static Result<GPGConnectorClient> connect(const GPGConnectorClientLocation& location,
                                              Deadline deadline = Deadline::none());

    // One call at a time; a connection carries any number of them. The call, a new connection
    // included, must be answered by the deadline. A connection the connector closed while it was
    // idle, or one a failed call closed, is opened again first. A call that fails in transport
    // closes the connection, since a late reply would answer the next call.
    Result<ReplyFrame> perform(std::span<const std::uint8_t> request, Deadline deadline);
    Result<ReplyFrame> perform(std::span<const std::uint8_t> request,
                               std::chrono::milliseconds timeout) {
        return perform(request, Deadline::after(timeout));
    }

    // The failure of a call that did not finish within limit, the time it was given.
    static Failure callTimedOut(std::chrono::milliseconds limit);

    bool connected() const { return socket_.valid(); }

private:
    GPGConnectorClient(FileDescriptor socket, GPGConnectorClientLocation location)
        : socket_(std::move(socket)), location_(std::move(location)) {}

    static Result<FileDescriptor> open(const GPGConnectorClientLocation& location,
                                       Deadline deadline);

    FileDescriptor socket_;
    GPGConnectorClientLocation location_;
};

} // namespace ondrik
