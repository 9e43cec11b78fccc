/*
 * Lets a later launch of the program hand over to the one already running, through a local socket
 * in a private directory. claim first tries to reach a listener and sends it the show message;
 * only when that fails does it open its own socket. From then on the Qt event loop must run, as
 * answerNextConnection turns such messages into showRequested.
 */
#include "app/SingleInstance.h"

#include "platform/Log.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr int connectTimeoutMilliseconds = 1000;
const QByteArray showMessage = QByteArrayLiteral("show\n");

// lstat looks at the entry itself, so a symbolic link is refused even if it points to a good
// directory. The mode must be exactly 0700: 0750 fails, and so does 0500.
bool isPrivateDirectory(const std::string& path) {
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 0777) == 0700;
}

} // namespace

SingleInstance::SingleInstance(std::optional<std::string> runtimeDirectory, QObject* parent)
    : QObject(parent), runtimeDirectory_(std::move(runtimeDirectory)) {}

SingleInstance::~SingleInstance() = default;

std::optional<std::string>
SingleInstance::socketPath(const std::optional<std::string>& runtimeDirectory) {
    if (!runtimeDirectory || runtimeDirectory->empty() || !isPrivateDirectory(*runtimeDirectory)) {
        return std::nullopt;
    }
    return *runtimeDirectory + "/" + socketName;
}

SingleInstance::Claim SingleInstance::claim() {
    const auto path = socketPath(runtimeDirectory_);
    if (!path) {
        Log::info(Log::Category::app, "No private runtime directory; a second window may open");
        return Claim::unchecked;
    }
    const QString socket = QString::fromStdString(*path);
    if (notifyRunningInstance(socket)) {
        return Claim::handedOver;
    }
    // Nobody answered, so a socket file left there belongs to a program that
    // has ended.
    QLocalServer::removeServer(socket);
    // Without a listening socket the program can still run, but later launches can't find it.
    if (!listen(socket)) {
        Log::error(Log::Category::app, "The single-instance socket could not be opened");
        return Claim::unchecked;
    }
    return Claim::first;
}

bool SingleInstance::notifyRunningInstance(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(connectTimeoutMilliseconds)) {
        return false;
    }
    socket.write(showMessage);
    return socket.waitForBytesWritten(connectTimeoutMilliseconds);
}

bool SingleInstance::listen(const QString& path) {
    server_ = new QLocalServer(this);
    // Access options take effect when the socket is created, so they are set before listen.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::answerNextConnection);
    return true;
}

void SingleInstance::answerNextConnection() {
    // One signal may cover several waiting launches, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->readAll().contains(showMessage)) {
                emit showRequested();
            }
            // Closing leads to disconnected, which frees the socket.
            socket->disconnectFromServer();
        });
    }
}

} // namespace ondrik
