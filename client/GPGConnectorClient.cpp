#include "client/GPGConnectorClient.h"

#include "platform/BundleInfo.h"
#include "platform/FlatpakInfo.h"
#include "platform/SecureBytes.h"
#include "platform/Strings.h"
#include "service/EndpointFile.h"
#include "service/UnixSocketAddress.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr const char* notRunningAdvice =
    "The GPG Connector is not running. Start it with ondrik-gpg-connector --headless.";
constexpr const char* posixDomain = "POSIX";
// A connector whose backlog is full holds a blocking connect; this bounds the wait.
constexpr timeval connectTimeout{10, 0};

// Messages in the user's language where the program's string table has them.
Failure clientFailure(GPGConnectorClientError code, const char* english,
                      std::initializer_list<std::string_view> arguments = {}) {
    return fail(Error{GPGConnectorClient::errorDomain, static_cast<std::int64_t>(code),
                      Strings::translated(english, arguments)});
}

std::string systemMessage(int code) {
    return std::generic_category().message(code);
}

Failure untrustedSocket(const std::string& container) {
    return clientFailure(
        GPGConnectorClientError::untrustedEndpoint,
        "The endpoint file %1/%2 does not name a socket of the connector inside "
        "%1, so it was not trusted. Restart the GPG Connector to publish it again.",
        {container, endpointFileName});
}

// A missing file means no connector has published; anything else wrong with it is refused.
Result<SecureBytes> readEndpointFile(const std::string& container) {
    auto endpoint = readEndpoint(container);
    if (endpoint) {
        return endpoint;
    }
    if (endpoint.error().code == ENOENT && endpoint.error().domain != endpointErrorDomain) {
        return clientFailure(GPGConnectorClientError::connectorNotRunning, notRunningAdvice);
    }
    return clientFailure(GPGConnectorClientError::untrustedEndpoint,
                         "%1 It was not trusted; restart the GPG Connector to publish it again.",
                         {endpoint.error().message});
}

Failure connectFailure(int code) {
    if (code == ECONNREFUSED || code == ENOENT) {
        return clientFailure(GPGConnectorClientError::connectorNotRunning, notRunningAdvice);
    }
    if (code == EAGAIN || code == ETIMEDOUT) {
        return clientFailure(GPGConnectorClientError::connectionFailed,
                             "The GPG Connector is too busy to accept a connection. Try again.");
    }
    return clientFailure(GPGConnectorClientError::connectionFailed,
                         "Could not connect to the GPG Connector: %1.", {systemMessage(code)});
}

Result<FileDescriptor> connectSocket(const std::string& path) {
    const auto address = UnixSocketAddress::forPath(path);
    if (!address) {
        return clientFailure(GPGConnectorClientError::connectionFailed,
                             "The GPG Connector's socket cannot be reached: %1",
                             {address.error().message});
    }
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid() || ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &connectTimeout,
                                        sizeof connectTimeout) != 0) {
        return connectFailure(errno);
    }
    if (::connect(socket.get(), address->address(), address->length()) != 0) {
        return connectFailure(errno);
    }
    return socket;
}

// Anyone who can write the container could also have bound the socket; the peer's user is the
// check that cannot be forged from outside this account.
Result<void> requireSameUser(int socket) {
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

Failure replyFailure(const Error& error, std::chrono::milliseconds timeout) {
    if (error.domain == posixDomain && error.code == ETIMEDOUT) {
        return clientFailure(GPGConnectorClientError::timedOut,
                             "The GPG Connector did not reply within %1 seconds.",
                             {std::to_string(timeout.count() / 1000)});
    }
    if (error.domain == posixDomain) {
        return clientFailure(GPGConnectorClientError::connectionClosed,
                             "The GPG Connector closed the connection before replying (%1). It "
                             "answers only programs signed for it and logs why it refused one.",
                             {error.message});
    }
    return clientFailure(GPGConnectorClientError::invalidReply,
                         "The GPG Connector's reply could not be read: %1", {error.message});
}

// A Flatpak sees the connector's folder only where its manifest shares it; without that grant
// the folder is simply absent, which would otherwise read as a connector that is not running.
Result<void> requireSharedContainer(const GPGConnectorClientLocation& location) {
    if (!location.runtimeDirectory || !FlatpakInfo::insideFlatpak()) {
        return {};
    }
    const std::string container = *location.runtimeDirectory + "/" + location.appGroupIdentifier;
    struct stat status = {};
    if (::lstat(container.c_str(), &status) == 0 || errno != ENOENT) {
        return {};
    }
    return clientFailure(GPGConnectorClientError::containerNotShared,
                         "The GPG Connector's folder %1 is not shared with this Flatpak sandbox. "
                         "The app's Flatpak manifest must grant it: --filesystem=xdg-run/%2",
                         {container, location.appGroupIdentifier});
}

} // namespace

GPGConnectorClientLocation GPGConnectorClientLocation::fromEnvironment() {
    const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    const bool runtimeDirectorySet = runtimeDirectory != nullptr && *runtimeDirectory != '\0';
    return GPGConnectorClientLocation{
        ondrik::appGroupIdentifier(BundleInfo::main()),
        runtimeDirectorySet ? std::optional<std::string>(runtimeDirectory) : std::nullopt,
        defaultFallbackBase()};
}

Result<GPGConnectorClient> GPGConnectorClient::connect(const GPGConnectorClientLocation& location) {
    if (auto granted = requireSharedContainer(location); !granted) {
        return fail(granted.error());
    }
    const auto container = resolveContainer(location.appGroupIdentifier, location.runtimeDirectory,
                                            location.fallbackBase);
    if (!container) {
        return clientFailure(GPGConnectorClientError::runtimeDirectoryUnavailable,
                             "The GPG Connector's runtime directory is unavailable. "
                             "XDG_RUNTIME_DIR (or %1 without it) must be a directory of yours "
                             "with mode 0700.",
                             {location.fallbackBase});
    }
    const auto endpoint = readEndpointFile(container->path);
    if (!endpoint) {
        return fail(endpoint.error());
    }
    const auto socketPath = socketPathOfEndpoint(endpoint->view(), container->path);
    if (!socketPath) {
        return untrustedSocket(container->path);
    }
    auto socket = connectSocket(*socketPath);
    if (!socket) {
        return fail(socket.error());
    }
    if (const auto sameUser = requireSameUser(socket->get()); !sameUser) {
        return fail(sameUser.error());
    }
    return GPGConnectorClient(std::move(*socket));
}

Result<ReplyFrame> GPGConnectorClient::perform(std::span<const std::uint8_t> request,
                                               std::chrono::milliseconds timeout) {
    if (!socket_.valid()) {
        return clientFailure(GPGConnectorClientError::connectionClosed,
                             "The connection to the GPG Connector is closed. Connect again.");
    }
    if (request.size() > maximumRequestFrameLength) {
        return clientFailure(GPGConnectorClientError::requestTooLarge,
                             "The request exceeds the GPG Connector's size limit of %1 bytes.",
                             {std::to_string(maximumRequestFrameLength)});
    }
    if (!writeRequestFrame(socket_.get(), request, timeout)) {
        socket_.reset();
        return clientFailure(GPGConnectorClientError::connectionClosed,
                             "The request could not be sent: the GPG Connector closed the "
                             "connection or stopped reading.");
    }
    auto reply = readReplyFrame(socket_.get(), maximumRequestFrameLength, timeout);
    if (!reply) {
        socket_.reset();
        return replyFailure(reply.error(), timeout);
    }
    return reply;
}

} // namespace ondrik
