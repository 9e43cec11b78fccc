#include "service/ConnectionListener.h"

#include "platform/Log.h"
#include "protocol/ConnectorError.h"
#include "protocol/ConnectorErrorCode.h"
#include "service/UnixSocketAddress.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>

namespace ondrik {

namespace {

constexpr int listenBacklog = 16;
// After EMFILE and the like, so a full descriptor table is not spun on.
constexpr int acceptRetryDelayMilliseconds = 100;
// Debian 12's headers predate it.
constexpr int passPidfdOption = 76;

Error posixError(int code, const std::string& what) {
    return Error{"POSIX", code, what + ": " + std::strerror(code)};
}

// Accepted connections inherit both, and with them the name of the writer of every byte: its
// pid, and where the kernel has them (6.5 on), its pidfd, which no later process can share.
bool passWriterNames(int socket) {
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return false;
    }
    [[maybe_unused]] const int pidfds =
        ::setsockopt(socket, SOL_SOCKET, passPidfdOption, &on, sizeof on);
    return true;
}

Error noRoomForReply() {
    return ConnectorErrorCodes::withCode(
        Error{"ConnectionListener", 1,
              "Not enough memory to keep the reply beside the other clients' requests"},
        ConnectorErrorCode::notEnoughMemory);
}

// A response wins over an error if both are given. With neither, the client still gets a frame, of
// kind none with an empty body, so its wait for a reply ends.
ReplyFrame replyFrameFor(std::optional<SecureBytes> response, const std::optional<Error>& error) {
    if (response) {
        return {ReplyKind::response, std::move(*response)};
    }
    if (error) {
        return {ReplyKind::error, errorObject(*error)};
    }
    return {ReplyKind::none, SecureBytes()};
}

} // namespace

// Shared by a connection's thread and the handler's callback, which may run
// after the connection, or the whole listener, is gone.
struct ConnectionListener::ReplySlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ReplyFrame> reply;
    bool abandoned = false;

    // Takes the slot's own mutex and nothing of the listener, so a late callback can still run it.
    // After abandon() the frame is merely stored, and goes when the last holder of the slot lets
    // go.
    void deliver(ReplyFrame frame) {
        const std::lock_guard lock(mutex);
        reply = std::move(frame);
        changed.notify_all();
    }

    void abandon() {
        const std::lock_guard lock(mutex);
        abandoned = true;
        changed.notify_all();
    }

    std::optional<ReplyFrame> wait() {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a reply delivered before the wait began is
        // not missed. If both a reply and abandonment are there, abandonment wins and the caller
        // gets nothing.
        changed.wait(lock, [this] { return reply.has_value() || abandoned; });
        return abandoned ? std::nullopt : std::move(reply);
    }
};

Result<std::unique_ptr<ConnectionListener>>
ConnectionListener::open(const std::string& socketPath, GPGConnectorRequestHandler& handler,
                         ClientRequirement requirement, const ConnectionLimits& limits) {
    const auto address = UnixSocketAddress::forPath(socketPath);
    if (!address) {
        return fail(address.error());
    }
    // Non-blocking, so a connection withdrawn between poll and accept cannot stall the thread.
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return fail(posixError(errno, "The connector's socket could not be made"));
    }
    if (!passWriterNames(socket.get())) {
        return fail(posixError(errno, "The connector's socket could not be made"));
    }
    if (::bind(socket.get(), address->address(), address->length()) != 0) {
        return fail(posixError(errno, "The connector's socket could not be bound"));
    }
    // The private container already keeps other users out; the socket says the same itself.
    if (::chmod(socketPath.c_str(), S_IRUSR | S_IWUSR) != 0 ||
        ::listen(socket.get(), listenBacklog) != 0) {
        const int failure = errno;
        ::unlink(socketPath.c_str());
        return fail(posixError(failure, "The connector's socket could not be opened"));
    }
    auto listener =
        listenOn(std::move(socket), socketPath, true, handler, std::move(requirement), limits);
    if (!listener) {
        ::unlink(socketPath.c_str());
    }
    return listener;
}

Result<std::unique_ptr<ConnectionListener>>
ConnectionListener::adopt(FileDescriptor socket, const std::string& socketPath,
                          GPGConnectorRequestHandler& handler, ClientRequirement requirement,
                          const ConnectionLimits& limits) {
    // The service manager makes it blocking and may not pass credentials (the socket unit asks
    // it to, for connections made before we run); both are set on the socket it shares with us
    // and only watches.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        !passWriterNames(socket.get())) {
        return fail(posixError(errno, "The handed socket could not be prepared"));
    }
    return listenOn(std::move(socket), socketPath, false, handler, std::move(requirement), limits);
}

Result<std::unique_ptr<ConnectionListener>>
ConnectionListener::listenOn(FileDescriptor socket, const std::string& socketPath,
                             bool ownsSocketFile, GPGConnectorRequestHandler& handler,
                             ClientRequirement requirement, const ConnectionLimits& limits) {
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) {
        return fail(posixError(errno, "The connector's listener could not be started"));
    }
    return std::unique_ptr<ConnectionListener>(
        new ConnectionListener(socketPath, ownsSocketFile, std::move(socket), std::move(wake),
                               handler, std::move(requirement), limits));
}

ConnectionListener::ConnectionListener(std::string socketPath, bool ownsSocketFile,
                                       FileDescriptor socket, FileDescriptor wake,
                                       GPGConnectorRequestHandler& handler,
                                       ClientRequirement requirement,
                                       const ConnectionLimits& limits)
    : socketPath_(std::move(socketPath)), ownsSocketFile_(ownsSocketFile),
      socket_(std::move(socket)), wake_(std::move(wake)), handler_(handler),
      admission_(std::move(requirement)), limits_(limits),
      requestBytes_(limits.requestBytesInFlight, limits.smallRequestBytes,
                    limits.smallRequestRoom) {
    struct stat status = {};
    if (::lstat(socketPath_.c_str(), &status) == 0) {
        socketDevice_ = status.st_dev;
        socketInode_ = status.st_ino;
    }
    acceptThread_ = std::thread([this] { acceptConnections(); });
}

ConnectionListener::~ConnectionListener() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    acceptThread_.join();
    removeSocketFile();
    endConnections();
    for (Connection& connection : connections_) {
        connection.thread.join();
    }
}

// No more is read, but replies still go out, so a call in progress or queued is answered that
// the connector stopped; a client that takes long to read it is cut off with the rest.
void ConnectionListener::endConnections() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    admissionTurns_.notify_all();
    largeCallTurns_.notify_all();
    for (Connection& connection : connections_) {
        ::shutdown(connection.socket.get(), SHUT_RD);
    }
    connectionEnded_.wait_for(lock, limits_.stopAnswerTimeout, [this] {
        return std::all_of(connections_.begin(), connections_.end(),
                           [](const Connection& connection) { return connection.finished; });
    });
    abandoning_ = true;
    for (Connection& connection : connections_) {
        ::shutdown(connection.socket.get(), SHUT_RDWR);
        if (connection.waiting) {
            connection.waiting->abandon();
        }
    }
}

void ConnectionListener::acceptConnections() {
    std::array<pollfd, 2> watched{{{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log::error(Log::Category::channel,
                       std::string("The listener stopped: ") + std::strerror(errno));
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if ((watched[0].revents & POLLIN) != 0 && !acceptOne()) {
            return;
        }
    }
}

// Accepted and counted under the lock, so a decision to retire never misses a connection
// between the two; false once retired.
bool ConnectionListener::acceptOne() {
    reapFinished();
    int failure = 0;
    {
        const std::lock_guard lock(mutex_);
        if (retired_) {
            return false;
        }
        FileDescriptor accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // One queued before an adopted socket was given the options has them only this way.
        if (accepted.valid()) {
            passWriterNames(accepted.get());
        }
        if (!accepted.valid()) {
            failure = errno;
        } else {
            lastBusy_ = Clock::now();
            takeConnectionLocked(std::move(accepted));
        }
    }
    if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM) {
        ::poll(nullptr, 0, acceptRetryDelayMilliseconds);
    }
    return true;
}

std::optional<ConnectionListener::Clock::time_point>
ConnectionListener::retireIfIdleSince(Clock::time_point since) {
    const std::lock_guard lock(mutex_);
    const bool open =
        std::any_of(connections_.begin(), connections_.end(),
                    [](const Connection& connection) { return !connection.finished; });
    if (open) {
        return Clock::now();
    }
    if (lastBusy_ > since) {
        return lastBusy_;
    }
    retired_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    return std::nullopt;
}

void ConnectionListener::takeConnectionLocked(FileDescriptor socket) {
    if (!makeRoom()) {
        // Logged once per episode, so a flood cannot flood the log as well.
        if (!std::exchange(refusingForCapacity_, true)) {
            Log::error(Log::Category::channel, "Refusing connections: every one is inside a call");
        }
        return;
    }
    refusingForCapacity_ = false;
    Connection& connection = connections_.emplace_back();
    connection.socket = std::move(socket);
    connection.thread = std::thread([this, &connection] { serve(connection); });
}

// Clients that connect and then say nothing, or stall inside a frame, would otherwise hold every
// place; the one idle the longest goes, so the main application's next connection always gets
// in. Called with the mutex held.
bool ConnectionListener::makeRoom() {
    const auto counts = [](const Connection& connection) {
        return !connection.finished && !connection.evicted;
    };
    if (static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), counts)) <
        limits_.maximumConnections) {
        return true;
    }
    Connection* idlest = nullptr;
    for (Connection& connection : connections_) {
        if (counts(connection) && !connection.inCall &&
            (idlest == nullptr || connection.lastActive < idlest->lastActive)) {
            idlest = &connection;
        }
    }
    if (idlest == nullptr) {
        return false;
    }
    idlest->evicted = true;
    ::shutdown(idlest->socket.get(), SHUT_RDWR);
    admissionTurns_.notify_all();
    repeatedLines_.write(Log::Level::info, Log::Category::channel,
                         "Closing the longest idle connections to make room");
    return true;
}

// Joined outside the lock: a finishing thread takes it one last time.
void ConnectionListener::reapFinished() {
    std::list<Connection> finished;
    {
        const std::lock_guard lock(mutex_);
        for (auto position = connections_.begin(); position != connections_.end();) {
            const auto next = std::next(position);
            if (position->finished) {
                // splice moves the node without copying, so the reference its thread holds stays
                // good. The next position was taken beforehand because this one now belongs to the
                // other list.
                finished.splice(finished.end(), connections_, position);
            }
            position = next;
        }
    }
    for (Connection& connection : finished) {
        connection.thread.join();
    }
}

void ConnectionListener::serve(Connection& connection) {
    const Clock::time_point deadline = Clock::now() + limits_.admissionTimeout;
    if (Result<AdmittedClient> admitted = admitWithin(connection, deadline); !admitted) {
        repeatedLines_.write(Log::Level::error, Log::Category::channel,
                             "Refused a client: " + admitted.error().message);
    } else {
        connection.client = std::move(*admitted);
        if (letSpeak(connection, deadline)) {
            while (serveOneCall(connection)) {
            }
        }
    }
    // The client learns at once; the descriptor itself closes when the thread is reaped.
    ::shutdown(connection.socket.get(), SHUT_RDWR);
    const std::lock_guard lock(mutex_);
    connection.finished = true;
    lastBusy_ = Clock::now();
    connectionEnded_.notify_all();
}

Result<AdmittedClient> ConnectionListener::admitWithin(Connection& connection,
                                                       Clock::time_point deadline) {
    if (!awaitAdmissionTurn(connection, deadline)) {
        return fail(Error{ClientAdmission::errorDomain, 0,
                          "The client waited too long to be admitted, or made room for newer "
                          "connections meanwhile."});
    }
    Result<AdmittedClient> admitted = admission_.admit(connection.socket.get());
    endAdmissionTurn();
    if (admitted && Clock::now() > deadline) {
        return fail(Error{ClientAdmission::errorDomain, 0, "The client took too long to admit."});
    }
    return admitted;
}

// Admission reads files the client chose; a few at a time keep a flood of them from taking
// every core, and a queued one still keeps to its deadline.
bool ConnectionListener::awaitAdmissionTurn(const Connection& connection,
                                            Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const bool turn = admissionTurns_.wait_until(lock, deadline, [&] {
        return stopping_ || connection.evicted || admissionsRunning_ < limits_.maximumAdmissions;
    });
    // On false no turn was counted, so the caller must not call endAdmissionTurn(). Stop and
    // eviction also satisfy the wait, hence the second look at them.
    if (!turn || stopping_ || connection.evicted) {
        return false;
    }
    ++admissionsRunning_;
    return true;
}

// Due after each turn granted, whether the client was admitted or refused; otherwise the count
// would stay up and leave fewer turns for the rest.
void ConnectionListener::endAdmissionTurn() {
    const std::lock_guard lock(mutex_);
    --admissionsRunning_;
    admissionTurns_.notify_one();
}

// Bytes already waiting were written before the client was let speak: by whatever ran in the
// admitted process before it exec'd the signed program, so they are not the signed program's.
bool ConnectionListener::letSpeak(const Connection& connection, Clock::time_point deadline) const {
    const int socket = connection.socket.get();
    std::uint8_t early = 0;
    if (::recv(socket, &early, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        Log::error(Log::Category::channel,
                   "Closed a connection on which the client spoke before it was let");
        return false;
    }
    if (!writeReadyFrame(socket, limits_.replyWriteTimeout)) {
        return false;
    }
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The client's exit ends the wait as well: no one else may speak for it.
    std::array<pollfd, 2> first{{{socket, POLLIN, 0}, {connection.client.pidfd.get(), POLLIN, 0}}};
    if (::poll(first.data(), first.size(), static_cast<int>(std::max<std::int64_t>(remaining, 0))) <
        1) {
        Log::info(Log::Category::channel, "Closed a connection whose client did not speak in time");
        return false;
    }
    return true;
}

void ConnectionListener::markActive(Connection& connection, bool inCall) {
    const std::lock_guard lock(mutex_);
    connection.inCall = inCall;
    connection.lastActive = Clock::now();
}

bool ConnectionListener::serveOneCall(Connection& connection) {
    const int socket = connection.socket.get();
    FrameReadResult frame =
        readRequestFrame(socket, ConnectorLimits::requestBytes, limits_.frameStallTimeout,
                         &connection.client.sender, &requestBytes_);
    switch (frame.status) {
    case FrameReadStatus::frame:
        break;
    case FrameReadStatus::tooLarge: {
        // The body stays unread, so the connection cannot carry another call.
        const SecureBytes refusal = errorObject(ConnectorError::requestTooLarge().toError());
        writeReplyFrame(socket, ReplyKind::error, refusal.span(), limits_.replyWriteTimeout);
        return false;
    }
    case FrameReadStatus::timedOut:
        Log::info(Log::Category::channel, "Closed a connection that stalled inside a request");
        return false;
    case FrameReadStatus::foreignSender:
        Log::error(Log::Category::channel,
                   "Closed a connection on which another process than the admitted client " +
                       std::to_string(connection.client.sender.pid) + " spoke or sent descriptors");
        return false;
    case FrameReadStatus::clientExited:
        Log::info(Log::Category::channel, "Closed a connection whose client has exited");
        return false;
    case FrameReadStatus::overBudget:
        Log::error(Log::Category::channel,
                   "Closed a connection whose request did not fit beside the "
                   "requests of the other connections");
        return false;
    case FrameReadStatus::endOfStream:
    case FrameReadStatus::failed:
        return false;
    }
    markActive(connection, true);
    // Without a turn once the connector stops: the handler then answers at once that it stopped.
    const bool largeTurn = frame.body.size() > limits_.smallRequestBytes && awaitLargeCallTurn();
    std::optional<ReplyFrame> reply = call(connection, std::move(frame.body));
    // The reply takes the request's place in the budget: one that does not fit beside the
    // others' is not kept waiting for a client that may never read it.
    if (reply && !frame.hold.growTo(reply->bytes.size())) {
        reply = ReplyFrame{ReplyKind::error, errorObject(noRoomForReply())};
    }
    // Whoever still holds the connection of a client that has gone is not answered.
    const bool answered =
        reply && !FrameTransfer::hasExited(connection.client.sender) &&
        writeReplyFrame(socket, reply->kind, reply->bytes.span(), limits_.replyWriteTimeout);
    if (largeTurn) {
        endLargeCallTurn();
    }
    markActive(connection, false);
    return answered;
}

bool ConnectionListener::awaitLargeCallTurn() {
    std::unique_lock lock(mutex_);
    largeCallTurns_.wait(lock, [this] { return stopping_ || !largeCallRunning_; });
    if (stopping_) {
        return false;
    }
    largeCallRunning_ = true;
    return true;
}

void ConnectionListener::endLargeCallTurn() {
    const std::lock_guard lock(mutex_);
    largeCallRunning_ = false;
    largeCallTurns_.notify_one();
}

std::optional<ReplyFrame> ConnectionListener::call(Connection& connection, SecureBytes request) {
    auto slot = std::make_shared<ReplySlot>();
    {
        const std::lock_guard lock(mutex_);
        if (abandoning_) {
            return std::nullopt;
        }
        connection.waiting = slot;
    }
    handler_.perform(std::move(request), [slot](std::optional<SecureBytes> response,
                                                const std::optional<Error>& error) {
        slot->deliver(replyFrameFor(std::move(response), error));
    });
    std::optional<ReplyFrame> reply = slot->wait();
    const std::lock_guard lock(mutex_);
    connection.waiting.reset();
    return reply;
}

// Another connector may have replaced the file since; only our own socket goes.
void ConnectionListener::removeSocketFile() const {
    struct stat status = {};
    if (ownsSocketFile_ && ::lstat(socketPath_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_dev == socketDevice_ && status.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
    }
}

} // namespace ondrik
