#pragma once

#include "handler/GPGConnectorRequestHandler.h"
#include "platform/CodeSignature.h"
#include "platform/FileDescriptor.h"
#include "platform/Result.h"
#include "service/ClientAdmission.h"
#include "service/FrameCodec.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace ondrik {

// What keeps the listener alive when clients misbehave.
struct ConnectionLimits {
    // Connections beyond this are closed as soon as they are accepted.
    std::size_t maximumConnections = 32;
    // How long a client may take to finish a frame it has begun.
    std::chrono::milliseconds frameStallTimeout = std::chrono::seconds(30);
    // How long a client may take to take in its reply.
    std::chrono::milliseconds replyWriteTimeout = std::chrono::seconds(30);
};

// The Unix stream socket the main application connects to. Each connection
// gets a thread that admits the client before reading anything and then
// passes its calls, one at a time, to the shared handler.
class ConnectionListener {
public:
    // Binds a new socket at socketPath, mode 0600, and starts accepting.
    static Result<std::unique_ptr<ConnectionListener>> open(const std::string& socketPath,
                                                            GPGConnectorRequestHandler& handler,
                                                            ClientRequirement requirement,
                                                            ConnectionLimits limits);

    // Stops accepting, removes the socket file if it is still ours and ends
    // every connection; a call still on the handler's queue is answered to no one.
    ~ConnectionListener();

    ConnectionListener(const ConnectionListener&) = delete;
    ConnectionListener& operator=(const ConnectionListener&) = delete;

private:
    struct ReplySlot;
    struct Connection {
        FileDescriptor socket;
        std::thread thread;
        std::shared_ptr<ReplySlot> waiting;
        // The admitted process: the only one whose bytes are read.
        pid_t client = 0;
        bool finished = false;
    };

    ConnectionListener(std::string socketPath, FileDescriptor socket, FileDescriptor wake,
                       GPGConnectorRequestHandler& handler, ClientRequirement requirement,
                       ConnectionLimits limits);

    void acceptConnections();
    void takeConnection(FileDescriptor socket);
    void reapFinished();
    void serve(Connection& connection);
    bool serveOneCall(Connection& connection);
    std::optional<ReplyFrame> call(Connection& connection, SecureBytes request);
    void removeSocketFile() const;

    std::string socketPath_;
    FileDescriptor socket_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    // Written once to make the accepting thread return.
    FileDescriptor wake_;
    GPGConnectorRequestHandler& handler_;
    ClientAdmission admission_;
    ConnectionLimits limits_;

    std::mutex mutex_;
    std::list<Connection> connections_;
    bool stopping_ = false;
    bool refusingForCapacity_ = false;

    // Declared last: it starts once everything above exists.
    std::thread acceptThread_;
};

} // namespace ondrik
