#pragma once

#include <QObject>
#include <optional>
#include <string>

class QLocalServer;

namespace ondrik {

// One window per user: the first program listens on a socket in the user's
// private runtime directory; a later one asks it to show its window instead
// of opening a second.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        // This program is the first; it now answers later launches.
        first,
        // Another program runs and was asked to show its window.
        handedOver,
        // No private runtime directory: every launch runs on its own.
        unchecked,
    };

    static constexpr const char* socketName = "com.brisolve.ondrik.gpgconnector.instance";

    // runtimeDirectory: XDG_RUNTIME_DIR, or nothing when unset.
    explicit SingleInstance(std::optional<std::string> runtimeDirectory, QObject* parent = nullptr);
    ~SingleInstance() override;

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Claim claim();

    // The socket's path when the runtime directory is a real directory of this
    // user that no one else may enter; otherwise the socket could be taken
    // over or watched, and there is none.
    static std::optional<std::string>
    socketPath(const std::optional<std::string>& runtimeDirectory);

signals:
    void showRequested();

private:
    bool notifyRunningInstance(const QString& path);
    bool listen(const QString& path);
    void answerNextConnection();

    std::optional<std::string> runtimeDirectory_;
    QLocalServer* server_ = nullptr;
};

} // namespace ondrik
