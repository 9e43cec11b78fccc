#include "support/ChildProcess.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ondrik::testing {

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string current = *entry;
        const std::string name = current.substr(0, current.find('='));
        const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
            // The '=' is part of the comparison, so a change "PATH=/x" drops the inherited
            // "PATH=/bin" but leaves "PATHS=1" alone.
            return change.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) {
            merged.push_back(current);
        }
    }
    merged.insert(merged.end(), changes.begin(), changes.end());
    return merged;
}

// The pointers lead into the strings themselves, so the vector passed in must stay alive and
// unchanged until execve; the closing null marks the end of the array.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

constexpr int firstHandedDescriptor = 3;
// Above any descriptor a test hands, so moving one into place never overwrites another.
constexpr int handedStaging = 200;
constexpr std::size_t pidDigits = 20;

// Room for the child's own pid, which only the child knows; filled in there.
std::string listenPidPlaceholder() {
    return "LISTEN_PID=" + std::string(pidDigits, '\0');
}

// Async-signal-safe: no allocation, no locale.
void writePid(char* digits, pid_t pid) {
    std::array<char, pidDigits> reversed{};
    std::size_t count = 0;
    for (auto rest = static_cast<unsigned long>(pid); count == 0 || rest != 0; rest /= 10) {
        reversed.at(count++) = static_cast<char>('0' + rest % 10);
    }
    for (std::size_t index = 0; index < count; ++index) {
        digits[index] = reversed.at(count - 1 - index);
    }
    digits[count] = '\0';
}

bool handOver(const std::vector<int>& sockets, char* listenPid) {
    for (std::size_t index = 0; index < sockets.size(); ++index) {
        if (::fcntl(sockets[index], F_DUPFD_CLOEXEC, handedStaging + static_cast<int>(index)) !=
            handedStaging + static_cast<int>(index)) {
            return false;
        }
    }
    for (std::size_t index = 0; index < sockets.size(); ++index) {
        if (::dup2(handedStaging + static_cast<int>(index),
                   firstHandedDescriptor + static_cast<int>(index)) < 0) {
            return false;
        }
    }
    writePid(listenPid + std::strlen("LISTEN_PID="), static_cast<pid_t>(::syscall(SYS_getpid)));
    return true;
}

// Runs in the forked child of a threaded process: raw system calls only.
[[noreturn]] void becomeProgram(int output, const ChildProcess::Options& options, char** argv,
                                char** environment, char* listenPid) {
    if (listenPid != nullptr && !handOver(options.handedSockets, listenPid)) {
        ::_exit(125);
    }
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        (options.collectErrors && ::dup2(output, STDERR_FILENO) < 0)) {
        ::_exit(127);
    }
    if (options.group &&
        (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
         ::syscall(SYS_setresgid, *options.group, *options.group, *options.group) != 0)) {
        ::_exit(126);
    }
    if (options.user &&
        ::syscall(SYS_setresuid, *options.user, *options.user, *options.user) != 0) {
        ::_exit(126);
    }
    ::execve(argv[0], argv, environment);
    ::_exit(127);
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments, Options options) {
    std::vector<std::string> changes = options.environment;
    if (!options.handedSockets.empty()) {
        changes.push_back("LISTEN_FDS=" + std::to_string(options.handedSockets.size()));
        changes.push_back(listenPidPlaceholder());
    }
    std::vector<std::string> environment = mergedEnvironment(changes);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    char* listenPid = options.handedSockets.empty() ? nullptr : environment.back().data();
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        becomeProgram(pipe[1], options, argv.data(), envp.data(), listenPid);
    }
    ::close(pipe[1]);
    output_ = pipe[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

void ChildProcess::signal(int number) const {
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buffer{};
    for (;;) {
        if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // Worked out anew each round, so output arriving in pieces cannot stretch the limit: with
        // 1000 ms allowed and 300 spent, the next poll waits at most 700.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            return std::nullopt;
        }
        const ssize_t count = ::read(output_, buffer.data(), buffer.size());
        // A last line without a newline is not returned here; it stays in pending_ for wait.
        if (count <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

bool ChildProcess::exitsWithin(std::chrono::milliseconds limit) const {
    if (pid_ <= 0) {
        return true;
    }
    const FileDescriptor exitNotice = FileDescriptor::ofProcess(pid_);
    pollfd ended{exitNotice.get(), POLLIN, 0};
    return exitNotice.valid() && ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
}

ChildProcess::Finished ChildProcess::wait() {
    Finished finished;
    finished.output = std::exchange(pending_, std::string());
    std::array<char, 4096> buffer{};
    for (;;) {
        // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
        const ssize_t count = ::read(output_, buffer.data(), buffer.size());
        if (count > 0) {
            finished.output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
        finished.exitStatus = WEXITSTATUS(status);
    }
    // Once reaped, the pid may be reused, so the destructor and signal must not reach it.
    pid_ = -1;
    return finished;
}

} // namespace ondrik::testing
