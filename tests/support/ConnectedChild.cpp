#include "support/ConnectedChild.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ondrik::testing {

namespace {

constexpr int connectTimeoutMilliseconds = 5000;

// An abstract address needs no directory every uid can reach and leaves nothing behind.
sockaddr_un uniqueAbstractAddress() {
    static int counter = 0;
    const std::string name =
        "ondrik-connected-child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, name.size());
    return address;
}

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Checking the parent closes the gap of a parent gone before the request.
bool dieWithParent(pid_t parent) {
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

} // namespace

std::string ConnectedChild::start(std::vector<std::string> arguments, const Options& options) {
    const sockaddr_un address = uniqueAbstractAddress();
    const auto* const target = reinterpret_cast<const sockaddr*>(&address);
    const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener.get(), target, sizeof address) != 0 || ::listen(listener.get(), 1) != 0) {
        return failure("no listening socket");
    }
    const FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::array<int, 2> execReport{};
    if (!client.valid() || ::pipe2(execReport.data(), O_CLOEXEC) != 0) {
        return failure("no client socket");
    }
    const FileDescriptor reportReader(execReport[0]);
    FileDescriptor reportWriter(execReport[1]);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) {
        return failure("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec; the death signal survives exec.
        const std::optional<uid_t> uid = options.uid;
        const bool ready = (!options.diesWithParent || dieWithParent(parent)) &&
                           (!uid || (::setgid(*uid) == 0 && ::setuid(*uid) == 0)) &&
                           ::connect(client.get(), target, sizeof address) == 0 &&
                           ::dup2(client.get(), 0) == 0 &&
                           (!options.traced || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
        if (ready) {
            ::execv(argv.front(), argv.data());
        }
        const char failed = 1;
        (void)!::write(reportWriter.get(), &failed, 1);
        ::_exit(127);
    }
    reportWriter.reset();
    char report = 0;
    // End of file: the write end closed on exec, so /proc now shows the new program.
    if (::read(reportReader.get(), &report, 1) != 0) {
        return "the child could not start";
    }
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, connectTimeoutMilliseconds) != 1) {
        return "the child never connected";
    }
    connection_.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return connection_.valid() ? "" : failure("accept failed");
}

void ConnectedChild::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

} // namespace ondrik::testing
