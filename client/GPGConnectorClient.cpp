#include "client/GPGConnectorClient.h"

#include "platform/BundleInfo.h"
#include "platform/FlatpakInfo.h"
#include "platform/SecureBytes.h"
#include "platform/Strings.h"
#include "protocol/ConnectorError.h"
#include "protocol/ConnectorErrorCode.h"
#include "service/EndpointFile.h"
#include "service/UnixSocketAddress.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ondrik {

namespace {

constexpr const char* unitName = "ondrik-gpg-connector.service";
constexpr const char* posixDomain = "POSIX";
// A connector whose backlog is full holds a blocking connect; this bounds the wait.
constexpr std::chrono::milliseconds connectTimeout{10'000};
// Longer than the connector gives a client to be admitted, which includes waiting its turn.
constexpr auto readyTimeout = std::chrono::seconds(15);
// A connector that closed a call's connection while stopping has left by then.
constexpr int connectorExitMilliseconds = 1000;

// Messages in the user's language where the program's string table has them.
Failure clientFailure(GPGConnectorClientError code, const char* english,
                      std::initializer_list<std::string_view> arguments = {}) {
    // The enumerator's number becomes the error code, so callers can tell the cases apart without
    // reading the translated message.
    return fail(Error{GPGConnectorClient::errorDomain, static_cast<std::int64_t>(code),
                      Strings::translated(english, arguments)});
}

std::string systemMessage(int code) {
    return std::generic_category().message(code);
}

bool isFile(const std::string& path) {
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Where systemd looks for the user's units: the user's own folders, then the system's.
bool userUnitInstalled() {
    std::vector<std::string> folders;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        folders.push_back(std::string(home) + "/.config/systemd/user");
        folders.push_back(std::string(home) + "/.local/share/systemd/user");
    }
    for (const char* folder : {"/etc/systemd/user", "/usr/local/lib/systemd/user",
                               "/usr/lib/systemd/user", "/lib/systemd/user"}) {
        folders.emplace_back(folder);
    }
    return std::any_of(folders.begin(), folders.end(),
                       [](const std::string& folder) { return isFile(folder + "/" + unitName); });
}

// A sandbox cannot see whether the host has the unit, so it names both ways.
Failure notRunning(const std::string& lookedFor) {
    if (FlatpakInfo::insideFlatpak()) {
        return clientFailure(GPGConnectorClientError::connectorNotRunning,
                             "The GPG Connector is not running (looked for %1). Start it on "
                             "your desktop: systemctl --user start ondrik-gpg-connector, or "
                             "ondrik-gpg-connector --headless.",
                             {lookedFor});
    }
    if (userUnitInstalled()) {
        return clientFailure(GPGConnectorClientError::connectorNotRunning,
                             "The GPG Connector is not running (looked for %1). Start it with "
                             "systemctl --user start ondrik-gpg-connector.",
                             {lookedFor});
    }
    return clientFailure(GPGConnectorClientError::connectorNotRunning,
                         "The GPG Connector is not running (looked for %1). Start it with "
                         "ondrik-gpg-connector --headless.",
                         {lookedFor});
}

Failure untrustedSocket(const std::string& container) {
    return clientFailure(
        GPGConnectorClientError::untrustedEndpoint,
        "The endpoint file %1/%2 does not name a socket of the connector inside "
        "%1, so it was not trusted. Restart the GPG Connector to publish it again.",
        {container, endpointFileName});
}

Failure connectFailure(int code, const std::string& path) {
    if (code == ECONNREFUSED || code == ENOENT) {
        return notRunning(path);
    }
    if (code == EAGAIN || code == ETIMEDOUT) {
        return clientFailure(GPGConnectorClientError::connectionFailed,
                             "The GPG Connector is too busy to accept a connection. Try again.");
    }
    return clientFailure(GPGConnectorClientError::connectionFailed,
                         "Could not connect to the GPG Connector: %1.", {systemMessage(code)});
}

// timeout keeps within the call's deadline; a zero timeval would mean no limit at all.
Result<FileDescriptor> connectSocket(const std::string& path, std::chrono::milliseconds timeout) {
    const auto address = UnixSocketAddress::forPath(path);
    if (!address) {
        return clientFailure(GPGConnectorClientError::connectionFailed,
                             "The GPG Connector's socket cannot be reached: %1",
                             {address.error().message});
    }
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto bounded = std::clamp(timeout, std::chrono::milliseconds(1), connectTimeout);
    const timeval limit{static_cast<time_t>(bounded.count() / 1000),
                        static_cast<suseconds_t>(bounded.count() % 1000 * 1000)};
    if (!socket.valid() ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        return connectFailure(errno, path);
    }
    if (::connect(socket.get(), address->address(), address->length()) != 0) {
        return connectFailure(errno, path);
    }
    return socket;
}

bool isGone(const Error& failure) {
    return failure.domain == GPGConnectorClient::errorDomain &&
           failure.code == static_cast<std::int64_t>(GPGConnectorClientError::connectorNotRunning);
}

// The socket the user's socket unit listens on, which starts the connector at this connection;
// lookedFor is what was missing or gone, should that socket be missing too.
Result<FileDescriptor> connectActivationSocket(const std::string& container,
                                               const std::string& lookedFor,
                                               std::chrono::milliseconds timeout) {
    // Only this user can swap the entry between the check and the connect (the folder is
    // private), and the peer's credentials are checked after it anyway.
    const auto socket = checkActivationSocket(container);
    if (!socket) {
        if (socket.error().domain != endpointErrorDomain) {
            return notRunning(lookedFor);
        }
        return fail(Error{GPGConnectorClient::errorDomain,
                          static_cast<std::int64_t>(GPGConnectorClientError::untrustedEndpoint),
                          socket.error().message});
    }
    return connectSocket(socket->path, timeout);
}

// The socket a running connector published; without an endpoint file, or when its socket is
// gone (a connector that was killed), the socket unit's. Anything else wrong with the file is
// refused.
Result<FileDescriptor> connectToConnector(const std::string& container,
                                          std::chrono::milliseconds timeout) {
    const auto endpoint = readEndpoint(container);
    if (!endpoint) {
        if (endpoint.error().code == ENOENT && endpoint.error().domain != endpointErrorDomain) {
            return connectActivationSocket(container, container + "/" + endpointFileName, timeout);
        }
        return clientFailure(
            GPGConnectorClientError::untrustedEndpoint,
            "%1 It was not trusted; restart the GPG Connector to publish it again.",
            {endpoint.error().message});
    }
    const auto socketPath = socketPathOfEndpoint(endpoint->view(), container);
    if (!socketPath) {
        return untrustedSocket(container);
    }
    auto socket = connectSocket(*socketPath, timeout);
    if (socket || !isGone(socket.error())) {
        return socket;
    }
    return connectActivationSocket(container, *socketPath, timeout);
}

// Anyone who can write the container could also have bound the socket; the peer's user is the
// check that cannot be forged from outside this account.
Result<void> requireSameUser(int socket) {
    // The kernel records these credentials itself, for the process that listens on the socket; the
    // peer does not send them. An answer of another length would leave the structure partly
    // unfilled, so it counts as a failure.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return clientFailure(GPGConnectorClientError::connectionFailed,
                             "The GPG Connector's credentials could not be read.");
    }
    if (credentials.uid != ::geteuid()) {
        return clientFailure(GPGConnectorClientError::serverOfAnotherUser,
                             "The GPG Connector socket is served by another user (uid %1), so "
                             "it was not used. Start your own connector with "
                             "ondrik-gpg-connector --headless.",
                             {std::to_string(credentials.uid)});
    }
    return {};
}

// A reply the frame reader refused, told in the user's language; the refusal's cause stays.
Failure unreadableReply(const Error& refusal) {
    Failure failure =
        ConnectorErrorCodes::of(refusal) == ConnectorErrorCode::responseTooLarge
            ? clientFailure(GPGConnectorClientError::invalidReply,
                            "The GPG Connector's reply is larger than the %1 bytes a response "
                            "may have.",
                            {std::to_string(ConnectorLimits::responseBytes)})
            : clientFailure(GPGConnectorClientError::invalidReply,
                            "The reply on the GPG Connector's socket is not a valid reply frame.");
    failure.error.errorCode = refusal.errorCode;
    return failure;
}

std::chrono::milliseconds remaining(GPGConnectorClient::Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline.at == std::chrono::steady_clock::time_point::max()) {
        return std::chrono::milliseconds::max();
    }
    return deadline.at <= now ? std::chrono::milliseconds(0)
                              : std::chrono::ceil<std::chrono::milliseconds>(deadline.at - now);
}

// A limit as the caller gave it: 300 ms is not "0 seconds".
std::string durationText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return Strings::translated("%1 seconds", {std::to_string(limit.count() / 1000)});
    }
    return Strings::translated("%1 milliseconds", {std::to_string(limit.count())});
}

// The connector's process is gone, or goes at once: a connection ended without a reply because
// the connector stopped. Unknown, as from a sandbox that does not see the connector's
// process, is not stopped.
bool connectorStopped(int socket, std::chrono::milliseconds left) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0) {
        return false;
    }
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0)));
    if (!process.valid()) {
        return errno == ESRCH;
    }
    pollfd exited{process.get(), POLLIN, 0};
    const auto wait =
        std::min<std::chrono::milliseconds::rep>(left.count(), connectorExitMilliseconds);
    return ::poll(&exited, 1, static_cast<int>(wait)) == 1;
}

// Once a program is admitted, a broken connection is the connector's going away, not a refusal.
Failure replyFailure(int socket, const Error& error, GPGConnectorClient::Deadline deadline) {
    if (error.domain == posixDomain && error.code == ETIMEDOUT) {
        return GPGConnectorClient::callTimedOut(deadline.given);
    }
    if (error.domain == posixDomain && connectorStopped(socket, remaining(deadline))) {
        return clientFailure(GPGConnectorClientError::connectionLost,
                             "The GPG Connector stopped during the call; whether the call was "
                             "carried out is unknown. A key change may or may not have been "
                             "made: ondrik-gpg-client list-keys shows the keys as they are.");
    }
    if (error.domain == posixDomain) {
        return clientFailure(GPGConnectorClientError::connectionLost,
                             "The connection to the GPG Connector broke during the call (%1); "
                             "whether the call was carried out is unknown. A key change may or "
                             "may not have been made: ondrik-gpg-client list-keys shows the keys "
                             "as they are.",
                             {error.message});
    }
    return unreadableReply(error);
}

// What is wrong with which folder, in the user's language: the fault of a refused one follows
// the general words for it, which the message here already gives.
std::string folderFault(const Error& refusal) {
    if (ConnectorErrorCodes::of(refusal) != ConnectorErrorCode::appGroupUnavailable) {
        return refusal.message;
    }
    const std::size_t general = ConnectorError::appGroupUnavailable().description().size() + 1;
    return refusal.message.size() > general
               ? refusal.message.substr(general)
               : Strings::translated("The GPG Connector's folder in the runtime directory is "
                                     "unavailable.");
}

// Flatpak binds an application's own runtime folder into its sandbox and no other app's: a
// sandbox without it runs another application than the one the connector serves.
Result<std::string> connectorFolder(const GPGConnectorClientLocation& location) {
    const auto container =
        findContainer(location.applicationID, location.runtimeDirectory, location.fallbackBase);
    if (container) {
        return container->path;
    }
    const std::string path =
        containerPath(location.applicationID, location.runtimeDirectory, location.fallbackBase);
    if (container.error().domain != posixDomain || container.error().code != ENOENT) {
        return clientFailure(GPGConnectorClientError::runtimeDirectoryUnavailable,
                             "The GPG Connector's folder %1 was not trusted: %2",
                             {path, folderFault(container.error())});
    }
    if (FlatpakInfo::insideFlatpak()) {
        return clientFailure(
            GPGConnectorClientError::containerNotShared,
            "The GPG Connector's folder %1 is not in this Flatpak sandbox: Flatpak "
            "shares it only with the application %2.",
            {path, location.applicationID});
    }
    return notRunning(path + "/" + endpointFileName);
}

// Whatever the connector says first is what lets this program speak; a connection closed
// instead means it refused this program.
Result<void> awaitReady(int socket, GPGConnectorClient::Deadline deadline) {
    const auto callLeft = remaining(deadline);
    const auto ready =
        readReadyFrame(socket, std::min<std::chrono::milliseconds>(readyTimeout, callLeft));
    if (ready) {
        return {};
    }
    if (ready.error().domain == posixDomain && ready.error().code == ETIMEDOUT) {
        if (callLeft < readyTimeout) {
            return GPGConnectorClient::callTimedOut(deadline.given);
        }
        return clientFailure(GPGConnectorClientError::timedOut,
                             "The GPG Connector did not let this program speak within %1 seconds.",
                             {std::to_string(readyTimeout.count())});
    }
    if (ready.error().domain == posixDomain && connectorStopped(socket, remaining(deadline))) {
        return clientFailure(GPGConnectorClientError::connectionLost,
                             "The GPG Connector stopped before it let this program speak.");
    }
    if (ready.error().domain == posixDomain) {
        return clientFailure(GPGConnectorClientError::notAdmitted,
                             "The GPG Connector closed the connection before replying (%1). It "
                             "answers only programs signed for it and logs why it refused one.",
                             {ready.error().message});
    }
    return unreadableReply(ready.error());
}

// Readable while idle means the connector closed it (an idle connection makes room for newer
// ones after a while); nothing has been sent on it that could be lost.
bool closedWhileIdle(int socket) {
    // A wait of 0 makes poll() return at once, and 0 events means the connection is still open.
    // Hang-ups and errors are reported without being asked for, and a failing poll() gives -1; all
    // of these count as closed and cost no more than a new connection. Call it only between
    // exchanges, when no reply is due, or a waiting reply would look like a closure.
    pollfd idle{socket, POLLIN, 0};
    return ::poll(&idle, 1, 0) != 0;
}

} // namespace

Failure GPGConnectorClient::callTimedOut(std::chrono::milliseconds limit) {
    return clientFailure(GPGConnectorClientError::timedOut,
                         "The GPG Connector did not answer the call within %1, the time the call "
                         "was given.",
                         {durationText(limit)});
}

ConnectorLocation ConnectorLocation::fromEnvironment() {
    return ConnectorLocation{endpointApplicationID(BundleInfo::main()),
                             runtimeDirectoryOfThisProcess(), defaultFallbackBase()};
}

Result<GPGConnectorClient> GPGConnectorClient::connect(const GPGConnectorClientLocation& location,
                                                       Deadline deadline) {
    auto socket = open(location, deadline);
    if (!socket) {
        return fail(socket.error());
    }
    return GPGConnectorClient(std::move(*socket), location);
}

Result<FileDescriptor> GPGConnectorClient::open(const GPGConnectorClientLocation& location,
                                                Deadline deadline) {
    const auto container = connectorFolder(location);
    if (!container) {
        return fail(container.error());
    }
    auto socket = connectToConnector(*container, remaining(deadline));
    if (!socket) {
        return fail(socket.error());
    }
    if (const auto sameUser = requireSameUser(socket->get()); !sameUser) {
        return fail(sameUser.error());
    }
    if (const auto ready = awaitReady(socket->get(), deadline); !ready) {
        return fail(ready.error());
    }
    return socket;
}

Result<ReplyFrame> GPGConnectorClient::perform(std::span<const std::uint8_t> request,
                                               Deadline deadline) {
    if (request.size() > ConnectorLimits::requestBytes) {
        return clientFailure(GPGConnectorClientError::requestTooLarge,
                             "The request exceeds the GPG Connector's size limit of %1 bytes.",
                             {std::to_string(ConnectorLimits::requestBytes)});
    }
    if (!socket_.valid() || closedWhileIdle(socket_.get())) {
        socket_.reset();
        auto reopened = open(location_, deadline);
        if (!reopened) {
            return fail(reopened.error());
        }
        socket_ = std::move(*reopened);
    }
    if (!writeRequestFrame(socket_.get(), request, remaining(deadline))) {
        socket_.reset();
        if (remaining(deadline).count() == 0) {
            return GPGConnectorClient::callTimedOut(deadline.given);
        }
        return clientFailure(GPGConnectorClientError::connectionLost,
                             "The request could not be sent: the GPG Connector closed the "
                             "connection.");
    }
    auto reply =
        readReplyFrame(socket_.get(), ondrik::ConnectorLimits::responseBytes, remaining(deadline));
    if (!reply) {
        auto failure = replyFailure(socket_.get(), reply.error(), deadline);
        socket_.reset();
        return failure;
    }
    return reply;
}

} // namespace ondrik
