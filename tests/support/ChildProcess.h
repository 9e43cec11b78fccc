#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ondrik::testing {

// A program started without a shell, its standard output collected; killed
// and reaped on destruction if it still runs.
class ChildProcess {
public:
    struct Options {
        // Added to (or replacing entries of) this process's environment.
        std::vector<std::string> environment;
        // Started under this user and group instead, when set (needs root).
        std::optional<uid_t> user;
        std::optional<gid_t> group;
        // Standard error joins the collected output instead of going where ours goes.
        bool collectErrors = false;
        // Handed over as a service manager hands sockets: as descriptors 3, 4, … with
        // LISTEN_FDS counting them and LISTEN_PID naming the child.
        std::vector<int> handedSockets = {};
    };

    struct Finished {
        int exitStatus = -1; // -1 when it ended by a signal or never started
        std::string output;
    };

    ChildProcess(std::vector<std::string> arguments, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The next line of output without its newline; nullopt when the output ends or the time
    // limit, a safety net, passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // True once the child has ended, false when the time limit passes first; it stays unreaped.
    bool exitsWithin(std::chrono::milliseconds limit) const;
    Finished wait();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    // Read by readLine beyond the line it returned.
    std::string pending_;
};

} // namespace ondrik::testing
