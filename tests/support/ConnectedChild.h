#pragma once

#include "platform/FileDescriptor.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ondrik::testing {

// A process that connects to us and then runs a program, so the accepted connection's peer is
// that program, a separate live process as the main application is. socketpair would not do:
// its peer credentials name the process creating it. Killed and reaped on destruction.
class ConnectedChild {
public:
    struct Options {
        // Runs as this user and the group of the same number instead (needs root).
        std::optional<uid_t> uid;
        // Asks to be traced by us before it runs the program.
        bool traced = false;
        // Killed by the kernel when we go, even killed or crashed.
        bool diesWithParent = false;
    };

    ConnectedChild() = default;
    ~ConnectedChild() { stop(); }
    ConnectedChild(const ConnectedChild&) = delete;
    ConnectedChild& operator=(const ConnectedChild&) = delete;

    // Runs arguments (the program's path first) on standard input connected to us; empty once
    // the program runs and connection() is its accepted connection, else what went wrong.
    std::string start(std::vector<std::string> arguments, const Options& options);

    int connection() const { return connection_.get(); }
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
    FileDescriptor connection_;
};

} // namespace ondrik::testing
