// A socket client for the listener's tests; it is copied, signed and altered
// by them to play admitted and refused clients.
#include "protocol/Base64.h"
#include "service/FrameCodec.h"
#include "service/UnixSocketAddress.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr int exitUsage = 2;
constexpr int exitNoReply = 3;
constexpr auto timeout = std::chrono::seconds(20);

constexpr const char* pauseArgument = "pause";

// Every command but early waits for the connector's ready frame before it sends a byte. SOCKET
// "stdout" speaks on a connection inherited as standard output, and reports on standard error.
constexpr const char* usage = "Usage: frame-client SOCKET call (JSON | pause)...\n"
                              "       frame-client SOCKET announce LENGTH\n"
                              "       frame-client SOCKET stall\n"
                              "       frame-client SOCKET partial JSON BYTES\n"
                              "       frame-client SOCKET hold LENGTH BYTES\n"
                              "       frame-client SOCKET silent\n"
                              "       frame-client SOCKET encrypt FINGERPRINT BYTES\n"
                              "       frame-client SOCKET early JSON\n"
                              "       frame-client SOCKET threaded JSON\n";

constexpr const char* inheritedOutput = "stdout";

// Where the client reports: standard output unless the connection is there.
FILE* report = stdout;

int connectTo(const char* path) {
    if (std::string(path) == inheritedOutput) {
        report = stderr;
        return STDOUT_FILENO;
    }
    const auto address = ondrik::UnixSocketAddress::forPath(path);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket >= 0 &&
        (!address || ::connect(socket, address->address(), address->length()) != 0)) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Prints "<kind> <bytes>"; false when the connection ended first.
bool printReply(int socket) {
    const auto reply =
        ondrik::readReplyFrame(socket, ondrik::ConnectorLimits::responseBytes, timeout);
    if (!reply) {
        return false;
    }
    std::fprintf(report, "%d %.*s\n", static_cast<int>(reply->kind),
                 static_cast<int>(reply->bytes.size()),
                 reinterpret_cast<const char*>(reply->bytes.data()));
    std::fflush(report);
    return true;
}

bool sendAll(int socket, const void* bytes, std::size_t size) {
    return ::send(socket, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

sigset_t resumeSignal() {
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    return resume;
}

// Says so and waits for SIGUSR1, blocked since the start so that no signal is missed.
void pauseUntilSignalled() {
    std::fputs("paused\n", report);
    std::fflush(report);
    const sigset_t resume = resumeSignal();
    int ignored = 0;
    sigwait(&resume, &ignored);
}

int call(int socket, int count, char** requests) {
    for (int index = 0; index < count; ++index) {
        const std::string request = requests[index];
        if (request == pauseArgument) {
            pauseUntilSignalled();
            continue;
        }
        const ondrik::SecureBytes bytes(request);
        if (!ondrik::writeRequestFrame(socket, bytes.span(), timeout) || !printReply(socket)) {
            return exitNoReply;
        }
    }
    return 0;
}

int announce(int socket, const char* lengthText) {
    const auto length = static_cast<std::uint32_t>(std::strtoul(lengthText, nullptr, 10));
    const unsigned char header[] = {
        static_cast<unsigned char>(length >> 24U), static_cast<unsigned char>(length >> 16U),
        static_cast<unsigned char>(length >> 8U), static_cast<unsigned char>(length)};
    return sendAll(socket, header, sizeof header) && printReply(socket) ? 0 : exitNoReply;
}

// Half a length, then nothing: waits for the server to give up on it.
int stall(int socket) {
    const unsigned char half[] = {0, 0};
    if (!sendAll(socket, half, sizeof half)) {
        return exitNoReply;
    }
    char ignored = 0;
    while (::recv(socket, &ignored, 1, 0) > 0) {
    }
    std::puts("closed");
    return 0;
}

// Waits until the connector closes the connection, then says so.
int awaitClose(int socket) {
    char ignored = 0;
    while (::recv(socket, &ignored, 1, 0) > 0) {
    }
    std::puts("closed");
    return 0;
}

// LENGTH announced ("announced"), BYTES of it sent ("sent"), then nothing: a frame that stalls,
// holding what it sent, or waiting for room before the connector takes any of it.
int hold(int socket, const char* lengthText, const char* byteCountText) {
    const auto length = static_cast<std::uint32_t>(std::strtoul(lengthText, nullptr, 10));
    const std::string header = {static_cast<char>(length >> 24U), static_cast<char>(length >> 16U),
                                static_cast<char>(length >> 8U), static_cast<char>(length)};
    if (!sendAll(socket, header.data(), header.size())) {
        return exitNoReply;
    }
    std::puts("announced");
    std::fflush(stdout);
    const std::string body(std::strtoul(byteCountText, nullptr, 10), 'x');
    if (!sendAll(socket, body.data(), body.size())) {
        return exitNoReply;
    }
    std::puts("sent");
    std::fflush(stdout);
    return awaitClose(socket);
}

// The first bytes of a request's frame, then nothing: plays a client that dies inside one.
int partial(int socket, const std::string& request, const char* byteCountText) {
    const auto length = static_cast<std::uint32_t>(request.size());
    std::string frame = {static_cast<char>(length >> 24U), static_cast<char>(length >> 16U),
                         static_cast<char>(length >> 8U), static_cast<char>(length)};
    frame += request;
    const std::size_t count =
        std::min<std::size_t>(std::strtoul(byteCountText, nullptr, 10), frame.size());
    if (!sendAll(socket, frame.data(), count)) {
        return exitNoReply;
    }
    std::puts("sent");
    std::fflush(stdout);
    char ignored = 0;
    while (::recv(socket, &ignored, 1, 0) > 0) {
    }
    return 0;
}

// Bytes gpg cannot compress, the same in every run.
std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15U;
    for (char& byte : bytes) {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// Encrypts BYTES to FINGERPRINT over and over, connecting again whenever the connection ends,
// until killed; says "encrypted" after the first success.
int encryptForever(const char* path, const char* fingerprint, const char* sizeText) {
    ondrik::SecureBytes request(
        std::string(R"({"protocolVersion":2,"operation":"encrypt","armor":false,)") +
        R"("recipientFingerprints":[")" + fingerprint + R"("],"data":")");
    ondrik::Base64::appendEncoded(
        ondrik::SecureBytes(incompressible(std::strtoul(sizeText, nullptr, 10))).span(), request);
    request.append(std::string_view("\"}"));
    bool said = false;
    for (;;) {
        const int socket = connectTo(path);
        if (socket < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        bool speaking = static_cast<bool>(ondrik::readReadyFrame(socket, timeout));
        while (speaking && ondrik::writeRequestFrame(socket, request.span(), timeout)) {
            const auto reply = ondrik::readReplyFrame(
                socket, ondrik::ConnectorLimits::responseBytes, std::chrono::minutes(2));
            speaking = static_cast<bool>(reply);
            const bool ok =
                speaking && reply->bytes.view().find(R"("ok":true)") != std::string_view::npos;
            if (speaking && !std::exchange(said, true)) {
                std::fprintf(report, "%s\n",
                             ok ? "encrypted" : std::string(reply->bytes.view()).c_str());
                std::fflush(report);
            }
        }
        ::close(socket);
    }
}

} // namespace

// A worker thread that a test can trace before the client connects: it prints the thread's id
// and waits for SIGUSR1.
void startWorkerAndPause() {
    std::promise<pid_t> started;
    std::thread([&started] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        for (;;) {
            ::pause();
        }
    }).detach();
    std::printf("thread %d\n", static_cast<int>(started.get_future().get()));
    pauseUntilSignalled();
}

int main(int argc, char** argv) {
    const sigset_t resume = resumeSignal();
    sigprocmask(SIG_BLOCK, &resume, nullptr);
    if (argc < 3) {
        std::fputs(usage, stderr);
        return exitUsage;
    }
    if (std::string(argv[2]) == "threaded") {
        startWorkerAndPause();
    }
    if (std::string(argv[2]) == "encrypt" && argc == 5) {
        return encryptForever(argv[1], argv[3], argv[4]);
    }
    const int socket = connectTo(argv[1]);
    if (socket < 0) {
        std::perror("connect");
        return 1;
    }
    const std::string command = argv[2];
    if (command == "early" && argc == 4) {
        return call(socket, 1, argv + 3);
    }
    if (!ondrik::readReadyFrame(socket, timeout)) {
        return exitNoReply;
    }
    if (command == "call" || command == "threaded") {
        return call(socket, argc - 3, argv + 3);
    }
    if (command == "announce" && argc == 4) {
        return announce(socket, argv[3]);
    }
    if (command == "stall" && argc == 3) {
        return stall(socket);
    }
    if (command == "partial" && argc == 5) {
        return partial(socket, argv[3], argv[4]);
    }
    if (command == "hold" && argc == 5) {
        return hold(socket, argv[3], argv[4]);
    }
    if (command == "silent" && argc == 3) {
        std::puts("admitted");
        std::fflush(stdout);
        return awaitClose(socket);
    }
    std::fputs(usage, stderr);
    return exitUsage;
}
