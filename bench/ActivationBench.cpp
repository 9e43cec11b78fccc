// The main application's first request to a connector that does not run yet: its connection
// waits on the socket the user's service manager listens on, the manager starts the connector
// with that socket, and the request is answered once the connector is up and has admitted the
// client. Measured from the connection to the answer, with a fresh connector every time; the
// host is the headless service on a throw-away account home, handed the socket as systemd
// hands it (LISTEN_FDS, LISTEN_PID).

#include "platform/BundleInfo.h"
#include "platform/FileDescriptor.h"
#include "protocol/ConnectorLimits.h"
#include "service/EndpointFile.h"
#include "service/FrameCodec.h"
#include "service/UnixSocketAddress.h"
#include "support/ChildProcess.h"
#include "support/GnuPGTestHome.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <initializer_list>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using ondrik::FileDescriptor;
using ondrik::testing::ChildProcess;

constexpr auto callLimit = std::chrono::seconds(30);
constexpr std::string_view statusRequest = R"({"protocolVersion":2,"operation":"status"})";

// The folders and socket the socket unit makes in runtime: 0700 folders, a 0600 socket that
// passes credentials from the moment a connection is made.
FileDescriptor activationSocket(const std::string& runtime, const std::string& container) {
    for (const std::string& folder :
         {runtime, runtime + "/" + ondrik::applicationFoldersName, container}) {
        ::mkdir(folder.c_str(), 0700);
    }
    const std::string path = container + "/" + ondrik::activationSocketName;
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int passCredentials = 1;
    const auto address = ondrik::UnixSocketAddress::forPath(path);
    if (!address ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials,
                     sizeof passCredentials) != 0 ||
        ::bind(socket.get(), address->address(), address->length()) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), 16) != 0) {
        return FileDescriptor();
    }
    return socket;
}

FileDescriptor connectTo(const std::string& path) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = ondrik::UnixSocketAddress::forPath(path);
    if (!address || ::connect(socket.get(), address->address(), address->length()) != 0) {
        return FileDescriptor();
    }
    return socket;
}

bool answered(int socket) {
    const ondrik::SecureBytes request{std::string(statusRequest)};
    if (!ondrik::readReadyFrame(socket, callLimit) ||
        !ondrik::writeRequestFrame(socket, request.span(), callLimit)) {
        return false;
    }
    const auto reply =
        ondrik::readReplyFrame(socket, ondrik::ConnectorLimits::responseBytes, callLimit);
    return reply && reply->kind == ondrik::ReplyKind::response;
}

void BM_FirstAnswerFromASocketActivatedConnector(benchmark::State& state) {
    const ondrik::testing::GnuPGTestHome home;
    const std::string runtime = home.home() + "-runtime";
    const std::string container = ondrik::containerPath(
        ondrik::endpointApplicationID(ondrik::BundleInfo::main()), runtime, {});
    const FileDescriptor listening = activationSocket(runtime, container);
    if (!listening.valid()) {
        state.SkipWithError("the activation socket could not be made");
        return;
    }
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const FileDescriptor connection = connectTo(container + "/" + ondrik::activationSocketName);
        ChildProcess::Options options;
        options.environment = {"XDG_RUNTIME_DIR=" + runtime};
        options.handedSockets = {listening.get()};
        ChildProcess host({ONDRIK_BENCH_CONNECTOR_HOST, home.home()}, options);
        const bool ok = connection.valid() && answered(connection.get());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        host.signal(SIGTERM);
        host.wait();
        if (!ok) {
            state.SkipWithError("the activated connector did not answer");
            break;
        }
    }
    std::filesystem::remove_all(runtime);
}
BENCHMARK(BM_FirstAnswerFromASocketActivatedConnector)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
