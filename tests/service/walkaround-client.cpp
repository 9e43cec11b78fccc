// An unsigned program that tries to speak on a connection admitted for a signed one.
//
//   walkaround-client share SOCKET PROGRAM [ARGUMENT]...
//       connects to SOCKET, forks a child that keeps the connection, and execs PROGRAM in the
//       connecting process with the connection still open. Once PROGRAM runs, the child prints
//       "ready", sends a status request and prints the reply ("<kind> <bytes>"), or "no reply".
//   walkaround-client write-then-exec SOCKET PROGRAM [ARGUMENT]...
//       connects to SOCKET, writes a whole status request, forks a child that keeps the
//       connection, and execs PROGRAM. Once PROGRAM runs, the child prints "ready" and then the
//       reply ("<kind> <bytes>"), or "no reply".
//   walkaround-client as-output SOCKET PROGRAM [ARGUMENT]...
//       connects to SOCKET and execs PROGRAM with its standard output on the connection.
//   walkaround-client reuse SOCKET PROGRAM [ARGUMENT]...
//       forks a process that connects to SOCKET, forks a keeper of the connection and execs
//       PROGRAM. The keeper prints "ready" once PROGRAM runs and "kept" once the connector lets
//       it speak; this process then kills and reaps PROGRAM, and the keeper starts a process with
//       PROGRAM's very pid (clone3 with set_tid; needs root), which prints "reused PID", sends a
//       status request on the kept connection and prints the reply, or "no reply: closed" when
//       the connection ends first.
//   walkaround-client trace PROGRAM [ARGUMENT]...
//       runs PROGRAM traced by this process and exits with its status.
#include "platform/FileDescriptor.h"
#include "platform/SecureBytes.h"
#include "service/FrameCodec.h"
#include "service/UnixSocketAddress.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int exitUsage = 2;
constexpr int exitFailed = 125;
constexpr auto replyLimit = std::chrono::seconds(20);
constexpr const char* statusRequest = R"({"protocolVersion":2,"operation":"status"})";

// Not close-on-exec: the program exec'd inherits it, as a careless or hostile parent would pass.
int connectInheritably(const char* path) {
    const auto address = ondrik::UnixSocketAddress::forPath(path);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (socket < 0 || !address || ::connect(socket, address->address(), address->length()) != 0) {
        std::perror("walkaround-client: connect");
        std::exit(exitFailed);
    }
    return socket;
}

void awaitExec(int execNotice) {
    char ignored = 0;
    while (::read(execNotice, &ignored, 1) > 0) {
    }
    std::puts("ready");
    std::fflush(stdout);
}

[[noreturn]] void printReplyAndExit(int socket, bool sayWhy = false) {
    const auto reply =
        ondrik::readReplyFrame(socket, ondrik::ConnectorLimits::responseBytes, replyLimit);
    if (reply) {
        std::printf("%d %.*s\n", static_cast<int>(reply->kind),
                    static_cast<int>(reply->bytes.size()),
                    reinterpret_cast<const char*>(reply->bytes.data()));
    } else if (sayWhy) {
        std::printf("no reply: %s\n", reply.error().code == ETIMEDOUT ? "timed out" : "closed");
    } else {
        std::puts("no reply");
    }
    std::fflush(stdout);
    std::_Exit(0);
}

// Whatever the connector sends first, a ready frame included, is passed over.
[[noreturn]] void listenOnceExecuted(int socket, int execNotice) {
    awaitExec(execNotice);
    if (ondrik::readReadyFrame(socket, replyLimit)) {
        printReplyAndExit(socket);
    }
    std::puts("no reply");
    std::fflush(stdout);
    std::_Exit(0);
}

// Speaks on a connection admitted for the program exec'd in the connecting process.
[[noreturn]] void speakOnceExecuted(int socket, int execNotice) {
    awaitExec(execNotice);
    const ondrik::SecureBytes request(statusRequest);
    if (ondrik::writeRequestFrame(socket, request.span(), replyLimit)) {
        printReplyAndExit(socket);
    }
    std::puts("no reply");
    std::fflush(stdout);
    std::_Exit(0);
}

// Forks the child that keeps the connection, then execs the program in this process.
int forkAndExec(int socket, char** program, void (*child)(int, int)) {
    std::array<int, 2> notice{};
    if (::pipe2(notice.data(), O_CLOEXEC) != 0) {
        return exitFailed;
    }
    const pid_t forked = ::fork();
    if (forked < 0) {
        return exitFailed;
    }
    if (forked == 0) {
        ::close(notice[1]);
        child(socket, notice[0]);
        std::_Exit(0);
    }
    ::close(notice[0]);
    ::execv(program[0], program);
    std::perror("walkaround-client: exec");
    return exitFailed;
}

int writeThenExec(char** arguments) {
    const int socket = connectInheritably(arguments[0]);
    const ondrik::SecureBytes request(statusRequest);
    if (!ondrik::writeRequestFrame(socket, request.span(), replyLimit)) {
        return exitFailed;
    }
    return forkAndExec(socket, arguments + 1, listenOnceExecuted);
}

int asOutput(char** arguments) {
    const int socket = connectInheritably(arguments[0]);
    if (::dup2(socket, STDOUT_FILENO) < 0) {
        return exitFailed;
    }
    ::close(socket);
    ::execv(arguments[1], arguments + 1);
    std::perror("walkaround-client: exec");
    return exitFailed;
}

int share(char** arguments) {
    const int socket = connectInheritably(arguments[0]);
    return forkAndExec(socket, arguments + 1, speakOnceExecuted);
}

void signalOver(int pipe) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipe, &byte, 1);
}

bool awaitSignalOver(int pipe) {
    char byte = 0;
    return ::read(pipe, &byte, 1) == 1;
}

// The new process gets the dead client's pid and speaks on its connection.
[[noreturn]] void speakAs(pid_t pid, int socket) {
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    arguments.set_tid = reinterpret_cast<std::uint64_t>(&pid);
    arguments.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (child < 0) {
        std::perror("walkaround-client: clone3");
        std::_Exit(exitFailed);
    }
    if (child == 0) {
        std::printf("reused %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        const ondrik::SecureBytes request(statusRequest);
        if (!ondrik::writeRequestFrame(socket, request.span(), replyLimit)) {
            std::puts("no reply: closed");
            std::fflush(stdout);
            std::_Exit(0);
        }
        printReplyAndExit(socket, true);
    }
    ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    std::_Exit(0);
}

[[noreturn]] void keep(int socket, int execNotice, int admitted, int reaped) {
    const pid_t client = ::getppid();
    awaitExec(execNotice);
    if (!ondrik::readReadyFrame(socket, replyLimit)) {
        std::puts("no reply: never let speak");
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::puts("kept");
    std::fflush(stdout);
    signalOver(admitted);
    if (!awaitSignalOver(reaped)) {
        std::_Exit(exitFailed);
    }
    speakAs(client, socket);
}

int reuse(char** arguments) {
    std::array<int, 2> admitted{};
    std::array<int, 2> reaped{};
    if (::pipe2(admitted.data(), O_CLOEXEC) != 0 || ::pipe2(reaped.data(), O_CLOEXEC) != 0) {
        return exitFailed;
    }
    const pid_t client = ::fork();
    if (client < 0) {
        return exitFailed;
    }
    if (client == 0) {
        const int socket = connectInheritably(arguments[0]);
        std::array<int, 2> notice{};
        if (::pipe2(notice.data(), O_CLOEXEC) != 0) {
            std::_Exit(exitFailed);
        }
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            ::close(notice[1]);
            keep(socket, notice[0], admitted[1], reaped[0]);
        }
        ::execv(arguments[1], arguments + 1);
        std::_Exit(exitFailed);
    }
    ::close(admitted[1]);
    ::close(reaped[0]);
    if (!awaitSignalOver(admitted[0])) {
        return exitFailed;
    }
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    signalOver(reaped[1]);
    return 0;
}

int trace(char** arguments) {
    const pid_t child = ::fork();
    if (child < 0) {
        return exitFailed;
    }
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
            ::execv(arguments[0], arguments);
        }
        std::_Exit(exitFailed);
    }
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, 0) < 0) {
            return exitFailed;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return exitFailed;
        }
        // The exec stop is ours; any other signal goes on to the program.
        const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "share" && argc >= 4) {
        return share(argv + 2);
    }
    if (mode == "write-then-exec" && argc >= 4) {
        return writeThenExec(argv + 2);
    }
    if (mode == "as-output" && argc >= 4) {
        return asOutput(argv + 2);
    }
    if (mode == "reuse" && argc >= 4) {
        return reuse(argv + 2);
    }
    if (mode == "trace" && argc >= 3) {
        return trace(argv + 2);
    }
    std::fputs("Usage: walkaround-client share SOCKET PROGRAM [ARGUMENT]...\n"
               "       walkaround-client write-then-exec SOCKET PROGRAM [ARGUMENT]...\n"
               "       walkaround-client as-output SOCKET PROGRAM [ARGUMENT]...\n"
               "       walkaround-client reuse SOCKET PROGRAM [ARGUMENT]...\n"
               "       walkaround-client trace PROGRAM [ARGUMENT]...\n",
               stderr);
    return exitUsage;
}
