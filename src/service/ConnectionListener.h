#pragma once

#include "handler/GPGConnectorRequestHandler.h"
#include "platform/CodeSignature.h"
#include "platform/FileDescriptor.h"
#include "platform/LogThrottle.h"
#include "platform/Result.h"
#include "service/ClientAdmission.h"
#include "service/ConnectorFrameCodec.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace ondrik {

// What keeps the listener alive, and the main application served, when clients misbehave.
struct ConnectionLimits {
    // Open connections; a new one beyond this closes the one idle the longest, or is itself
    // closed when every connection is inside a call.
    std::size_t maximumConnections = ConnectorLimits::openConnections;
    // Admissions that run at once; the others wait their turn.
    std::size_t maximumAdmissions = ConnectorLimits::admissionsAtOnce;
    // From accept until the first byte of the first request: to be admitted and then to speak.
    std::chrono::milliseconds admissionTimeout =
        std::chrono::seconds(ConnectorLimits::admissionSeconds);
    // How long a client may take to finish a frame it has begun.
    std::chrono::milliseconds frameStallTimeout =
        std::chrono::seconds(ConnectorLimits::frameStallSeconds);
    // How long a client may take to take in its reply.
    std::chrono::milliseconds replyWriteTimeout =
        std::chrono::seconds(ConnectorLimits::replyWriteSeconds);
    // How long a stop waits for the calls in progress to be answered and their answers taken in.
    std::chrono::milliseconds stopAnswerTimeout = std::chrono::seconds(5);
    // What the requests of all connections may hold together, from their frame's first byte until
    // their reply is sent; of it, smallRequestRoom is kept for requests and replies within
    // smallRequestBytes.
    std::size_t requestBytesInFlight = ConnectorLimits::requestBytesInFlight;
    std::size_t smallRequestBytes = ConnectorLimits::smallRequestBytes;
    std::size_t smallRequestRoom = ConnectorLimits::smallRequestRoom;
};

// The Unix stream socket the main application connects to. Each connection
// gets a thread that admits the client, lets it speak with the ready frame, and then
// passes its calls, one at a time, to the shared handler.
class ConnectionListener {
public:
    // Binds a new socket at socketPath, mode 0600, and starts accepting.
    static Result<std::unique_ptr<ConnectionListener>> open(const std::string& socketPath,
                                                            GPGConnectorRequestHandler& handler,
                                                            ClientRequirement requirement,
                                                            const ConnectionLimits& limits);

    // Accepts on a listening socket the service manager bound at socketPath and keeps: its file
    // stays when the listener ends.
    static Result<std::unique_ptr<ConnectionListener>>
    adopt(FileDescriptor socket, const std::string& socketPath, GPGConnectorRequestHandler& handler,
          ClientRequirement requirement, const ConnectionLimits& limits);

    // Stops accepting, removes the socket file if it is ours and still there, and ends
    // every connection: a call in progress first gets its answer, for a while; after that a
    // call still on the handler's queue is answered to no one.
    ~ConnectionListener();

    using Clock = std::chrono::steady_clock;

    // With no connection open and none taken or ended after since, accepts no more, for good,
    // and returns nothing: connections still waiting to be accepted stay queued on the socket
    // for whoever listens next. Otherwise returns when it was last busy (now, while a
    // connection is open).
    std::optional<Clock::time_point> retireIfIdleSince(Clock::time_point since);

    ConnectionListener(const ConnectionListener&) = delete;
    ConnectionListener& operator=(const ConnectionListener&) = delete;

private:
    struct ReplySlot;

    struct Connection {
        FileDescriptor socket;
        std::thread thread;
        std::shared_ptr<ReplySlot> waiting;
        // The admitted process: the only one whose bytes are read, and only while it runs.
        AdmittedClient client;
        // Guarded by the listener's mutex from here on.
        bool finished = false;
        // Closed to make room for a newer connection.
        bool evicted = false;
        // Between a whole request and its reply: never closed to make room.
        bool inCall = false;
        Clock::time_point lastActive = Clock::now();
    };

    ConnectionListener(std::string socketPath, bool ownsSocketFile, FileDescriptor socket,
                       FileDescriptor wake, GPGConnectorRequestHandler& handler,
                       ClientRequirement requirement, const ConnectionLimits& limits);
    static Result<std::unique_ptr<ConnectionListener>>
    listenOn(FileDescriptor socket, const std::string& socketPath, bool ownsSocketFile,
             GPGConnectorRequestHandler& handler, ClientRequirement requirement,
             const ConnectionLimits& limits);

    void acceptConnections();
    bool acceptOne();
    void takeConnectionLocked(FileDescriptor socket);
    bool makeRoom();
    void reapFinished();
    void serve(Connection& connection);
    Result<AdmittedClient> admitWithin(Connection& connection, Clock::time_point deadline);
    bool awaitAdmissionTurn(const Connection& connection, Clock::time_point deadline);
    void endAdmissionTurn();
    bool letSpeak(const Connection& connection, Clock::time_point deadline) const;
    bool serveOneCall(Connection& connection);
    // Waits while another large request is carried out; false, without a turn, once stopping.
    bool awaitLargeCallTurn();
    void endLargeCallTurn();
    void markActive(Connection& connection, bool inCall);
    std::optional<ReplyFrame> call(Connection& connection, SecureBytes request);
    void removeSocketFile() const;
    void endConnections();

    std::string socketPath_;
    bool ownsSocketFile_ = true;
    FileDescriptor socket_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    // Written once to make the accepting thread return.
    FileDescriptor wake_;
    GPGConnectorRequestHandler& handler_;
    ClientAdmission admission_;
    ConnectionLimits limits_;
    RequestByteBudget requestBytes_;

    std::mutex mutex_;
    std::condition_variable admissionTurns_;
    std::condition_variable connectionEnded_;
    std::list<Connection> connections_;
    std::size_t admissionsRunning_ = 0;
    // Calls larger than small ones go to the handler one at a time, so a small call waits
    // behind one large one at most.
    std::condition_variable largeCallTurns_;
    bool largeCallRunning_ = false;
    bool stopping_ = false;
    // Past the stop's wait for answers: a call is no longer passed on.
    bool abandoning_ = false;
    bool retired_ = false;
    Clock::time_point lastBusy_ = Clock::now();
    bool refusingForCapacity_ = false;
    // Refusals and evictions come at the pace a peer connects: counted, so that a connect flood
    // cannot flood the log as well.
    LogThrottle repeatedLines_{std::chrono::seconds(10)};

    // Declared last: it starts once everything above exists.
    std::thread acceptThread_;
};

} // namespace ondrik
