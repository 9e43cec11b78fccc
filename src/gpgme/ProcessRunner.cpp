#include "gpgme/ProcessRunner.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <linux/close_range.h>
#include <new>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr std::size_t chunkSize = 4096;
// The status of a child that could not become the program, as a shell's.
constexpr int childSetupFailed = 127;
constexpr std::int64_t nanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
// Without a pidfd the child's exit is only seen between slices, so they stay short.
constexpr std::int64_t longestSliceMilliseconds = 50;
// Time a gpg gets to clean up after SIGTERM, and a killed one to be gone.
constexpr std::int64_t terminationGraceMilliseconds = 1000;
// Keeps the deadline far from overflow; no run is meant to last decades.
constexpr double longestTimeoutSeconds = 1e9;

std::optional<std::int64_t> monotonicNanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return std::nullopt;
    }
    return std::int64_t{now.tv_sec} * nanosecondsPerSecond + now.tv_nsec;
}

std::optional<std::int64_t> deadlineAfter(double seconds) {
    const auto now = monotonicNanoseconds();
    if (!now) {
        return std::nullopt;
    }
    // Written so that NaN counts as no time at all.
    const double bounded = seconds > 0 ? std::min(seconds, longestTimeoutSeconds) : 0.0;
    return *now + static_cast<std::int64_t>(bounded * static_cast<double>(nanosecondsPerSecond));
}

// The next wait in milliseconds, or nullopt once the deadline has passed.
std::optional<int> sliceUntil(std::int64_t deadline) {
    const auto now = monotonicNanoseconds();
    if (!now || *now >= deadline) {
        return std::nullopt;
    }
    const std::int64_t milliseconds = (deadline - *now) / nanosecondsPerMillisecond;
    return static_cast<int>(std::clamp<std::int64_t>(milliseconds, 1, longestSliceMilliseconds));
}

struct OutputPipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

// The read end never blocks, so one loop can watch the output and the deadline.
std::optional<OutputPipe> openOutputPipe() {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    OutputPipe pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
    const int flags = ::fcntl(pipe.readEnd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(pipe.readEnd.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
        return std::nullopt;
    }
    return pipe;
}

// execve takes non-const pointers for historical reasons but never writes through them.
std::vector<char*> argumentVector(const ProcessRequest& request) {
    std::vector<char*> vector;
    vector.reserve(request.arguments.size() + 2);
    vector.push_back(const_cast<char*>(request.executable.c_str()));
    for (const auto& argument : request.arguments) {
        vector.push_back(const_cast<char*>(argument.c_str()));
    }
    vector.push_back(nullptr);
    return vector;
}

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> entries;
    entries.reserve(variables.size());
    for (const auto& [name, value] : variables) {
        entries.emplace_back(name).append(1, '=').append(value);
    }
    return entries;
}

std::vector<char*> nullTerminatedPointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& string : strings) {
        pointers.push_back(string.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

struct ChildStreams {
    int output = -1;
    int diagnostics = -1;
    int failureReport = -1;
};

[[noreturn]] void failChild(int failureReport) {
    const int code = errno;
    [[maybe_unused]] const ssize_t written = ::write(failureReport, &code, sizeof code);
    ::_exit(childSetupFailed);
}

// In the forked child, where only async-signal-safe calls may be made. The child dies with the
// connector, even one killed with SIGKILL; posix_spawn cannot ask for that. Each stream goes into
// its pipe, nothing is read (our own standard input may carry requests), no other descriptor of
// ours is kept, and no signal stays blocked or ignored, which could keep SIGTERM from it.
// A failure is told on failureReport, which the exec closes.
[[noreturn]] void becomeChild(const ProcessRequest& request, char* const* arguments,
                              char* const* environment, const ChildStreams& streams, pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        failChild(streams.failureReport);
    }
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &byDefault, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int input = ::open("/dev/null", O_RDONLY);
    if (::dup2(streams.output, STDOUT_FILENO) < 0 ||
        ::dup2(streams.diagnostics, STDERR_FILENO) < 0 || input < 0 ||
        ::dup2(input, STDIN_FILENO) < 0 ||
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        failChild(streams.failureReport);
    }
    ::execve(request.executable.c_str(), arguments, environment);
    failChild(streams.failureReport);
}

// The child's pid, or -1 when it could not be started.
pid_t spawnChild(const ProcessRequest& request, int outputDescriptor, int diagnosticsDescriptor) {
    const std::vector<char*> arguments = argumentVector(request);
    std::vector<std::string> entries = environmentEntries(request.environment);
    const std::vector<char*> environment = nullTerminatedPointers(entries);
    std::array<int, 2> report{-1, -1};
    if (::pipe2(report.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    const FileDescriptor reportRead(report[0]);
    FileDescriptor reportWrite(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        becomeChild(request, arguments.data(), environment.data(),
                    ChildStreams{outputDescriptor, diagnosticsDescriptor, reportWrite.get()},
                    parent);
    }
    reportWrite.reset();
    if (pid < 0) {
        return -1;
    }
    int failure = 0;
    ssize_t told = 0;
    do {
        told = ::read(reportRead.get(), &failure, sizeof failure);
    } while (told < 0 && errno == EINTR);
    if (told != 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return pid;
}

// Owns a started child until it is reaped; one still running when this goes
// away is terminated, so no path leaves a process or a zombie behind.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid), exitNotification_(openExitNotification(pid)) {}
    ~ChildProcess() {
        if (started() && !reaped_) {
            terminate();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // A pidfd that turns readable when the child exits, or -1, which poll skips.
    int exitNotification() const { return exitNotification_.get(); }

    bool hasExited() {
        if (reaped_) {
            return true;
        }
        if (!exitNotification_.valid()) {
            return reap(WNOHANG);
        }
        pollfd entry{exitNotification_.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLIN | POLLHUP)) != 0;
    }

    // Blocks until the child is reaped.
    bool exitedWithStatusZero() { return reap(0) && exitedWithZero_; }

private:
    static FileDescriptor openExitNotification(pid_t pid) {
        if (pid <= 0) {
            return FileDescriptor();
        }
        return FileDescriptor::ofProcess(pid);
    }

    // True once the child is reaped, now or before.
    bool reap(int options) {
        if (reaped_) {
            return true;
        }
        int status = 0;
        pid_t result = -1;
        do {
            result = ::waitpid(pid_, &status, options);
        } while (result == -1 && errno == EINTR);
        if (result == pid_) {
            exitedWithZero_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        // An error means it was reaped elsewhere (SIGCHLD ignored); its status is lost.
        reaped_ = result != 0;
        return reaped_;
    }

    bool waitForExit(std::int64_t milliseconds) {
        const auto start = monotonicNanoseconds();
        if (!start) {
            return hasExited();
        }
        const std::int64_t deadline = *start + milliseconds * nanosecondsPerMillisecond;
        while (!hasExited()) {
            const auto slice = sliceUntil(deadline);
            if (!slice) {
                return false;
            }
            pollfd entry{exitNotification_.get(), POLLIN, 0};
            ::poll(&entry, 1, *slice);
        }
        return true;
    }

    void terminate() {
        for (const int signal : {SIGTERM, SIGKILL}) {
            ::kill(pid_, signal);
            if (waitForExit(terminationGraceMilliseconds)) {
                break;
            }
        }
        reap(0);
    }

    pid_t pid_;
    FileDescriptor exitNotification_;
    bool reaped_ = false;
    bool exitedWithZero_ = false;
};

// Collects the output up to the limit, straight into the buffer that is returned.
class OutputReader {
public:
    OutputReader(int descriptor, std::size_t limit) : descriptor_(descriptor), limit_(limit) {
        bytes_.reserve(std::min(chunkSize, limit));
    }

    bool atEnd() const { return endOfFile_; }
    SecureBytes take() { return std::move(bytes_); }

    // Whether text arrived since the last look; only the new bytes and the pattern's width
    // before them are searched.
    bool newlyShows(std::string_view text) {
        if (text.empty()) {
            return false;
        }
        const std::size_t from = searchedUpTo_ > text.size() ? searchedUpTo_ - text.size() : 0;
        searchedUpTo_ = bytes_.size();
        return bytes_.view().find(text, from) != std::string_view::npos;
    }

    // Reads all that is available now; false on a read error or output beyond the limit.
    bool drain() {
        while (!endOfFile_) {
            const std::size_t kept = bytes_.size();
            const std::size_t room = limit_ - kept;
            // One byte past the room is enough to tell that the output is too long.
            const std::size_t chunk = room < chunkSize ? room + 1 : chunkSize;
            bytes_.resize(kept + chunk);
            const ssize_t count = ::read(descriptor_, bytes_.data() + kept, chunk);
            const int error = errno;
            const bool fits = count > 0 && static_cast<std::size_t>(count) <= room;
            bytes_.resize(fits ? kept + static_cast<std::size_t>(count) : kept);
            if (count > 0 && !fits) {
                return false;
            }
            if (count == 0) {
                endOfFile_ = true;
            }
            if (count < 0 && error != EINTR) {
                return error == EAGAIN;
            }
        }
        return true;
    }

private:
    int descriptor_;
    std::size_t limit_;
    SecureBytes bytes_;
    bool endOfFile_ = false;
    std::size_t searchedUpTo_ = 0;
};

std::optional<ProcessOutcome> collectOutput(const ProcessRequest& request, ChildProcess& child,
                                            int outputDescriptor, int diagnosticsDescriptor) {
    OutputReader output(outputDescriptor, request.maximumOutput);
    OutputReader diagnostics(diagnosticsDescriptor, request.maximumOutput);
    const auto deadline = deadlineAfter(request.timeoutSeconds);
    if (!deadline) {
        return std::nullopt;
    }
    for (;;) {
        // Seen before draining, so everything the child wrote is read.
        const bool exited = child.hasExited();
        if (!output.drain() || !diagnostics.drain()) {
            return std::nullopt;
        }
        if (exited) {
            return ProcessOutcome{child.exitedWithStatusZero(), output.take(), diagnostics.take(),
                                  false};
        }
        if (diagnostics.newlyShows(request.stopOnDiagnostic)) {
            return ProcessOutcome{false, output.take(), diagnostics.take(), true};
        }
        const auto slice = sliceUntil(*deadline);
        if (!slice) {
            return std::nullopt;
        }
        // After end-of-file only the exit is awaited; poll skips negative descriptors.
        std::array<pollfd, 3> entries{{
            {output.atEnd() ? -1 : outputDescriptor, POLLIN, 0},
            {diagnostics.atEnd() ? -1 : diagnosticsDescriptor, POLLIN, 0},
            {child.exitNotification(), POLLIN, 0},
        }};
        if (::poll(entries.data(), entries.size(), *slice) == -1 && errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::optional<ProcessOutcome> runRequest(const ProcessRequest& request) {
    if (request.executable.empty()) {
        return std::nullopt;
    }
    auto output = openOutputPipe();
    auto diagnostics = openOutputPipe();
    if (!output || !diagnostics) {
        return std::nullopt;
    }
    ChildProcess child(spawnChild(request, output->writeEnd.get(), diagnostics->writeEnd.get()));
    // Only the child may hold the write ends, so end-of-file means it closed them.
    output->writeEnd.reset();
    diagnostics->writeEnd.reset();
    if (!child.started()) {
        return std::nullopt;
    }
    return collectOutput(request, child, output->readEnd.get(), diagnostics->readEnd.get());
}

} // namespace

std::optional<ProcessOutcome> runProcessToEnd(const ProcessRequest& request) {
    try {
        return runRequest(request);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<SecureBytes> runProcess(const ProcessRequest& request) {
    auto outcome = runProcessToEnd(request);
    if (!outcome || !outcome->exitedWithZero) {
        return std::nullopt;
    }
    return std::move(outcome->output);
}

} // namespace ondrik
