/*
 * Starts the real connector program headless and checks how it treats a listening Unix socket
 * handed to it, the way a service manager does under socket activation. The fixture reads the
 * settings of the socket unit itself, rebuilds the folders and socket they describe in a temporary
 * runtime folder, and runs the connector and a status client as child processes. Tests learn from
 * the published endpoint file which socket is served, and from exit statuses and remaining files
 * how the connector ended. Several start the client before the connector, so its connection has to
 * wait in the socket's queue.
 */
#include "platform/BundleInfo.h"
#include "platform/FileDescriptor.h"
#include "platform/Log.h"
#include "service/EndpointFile.h"
#include "service/HeadlessConnector.h"
#include "service/InstanceLock.h"
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"
#include "support/WaitForFile.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

namespace ondrik::testing {
namespace {

// The limit for one wait on the connector, be it for its exit or its next log line. A search
// through the log gets it afresh for each line.
constexpr auto patience = std::chrono::seconds(30);

// Reads the unit file anew at each call and returns what follows the first line starting with
// "key=", whatever section it is in. A line "SocketMode=0600" gives "0600" for SocketMode.
std::string unitSetting(const std::string& key) {
    std::ifstream unit(ONDRIK_SOCKET_UNIT);
    for (std::string line; std::getline(unit, line);) {
        if (line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    // A missing key, an unreadable file and a setting without a value all end up empty here. Where
    // a mode is wanted, std::stoul then throws, which fails the test.
    return {};
}

// Creates the socket file and returns its descriptor, which the caller owns. Closing the
// descriptor leaves the file on disk, so a later bind to the same path needs it removed first.
FileDescriptor boundSocket(const std::string& path, int type, mode_t mode, bool listening) {
    FileDescriptor socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const int passCredentials = unitSetting("PassCredentials") == "yes" ? 1 : 0;
    EXPECT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials,
                           sizeof passCredentials),
              0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the one byte left over keep the path null-terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path;
    // The umask limits the mode bind gives the file, so the exact mode is set afterwards; the 0666
    // case depends on that. It happens before listen, when no client can connect yet.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (listening) {
        EXPECT_EQ(::listen(socket.get(), 16), 0);
    }
    return socket;
}

// Waits for the client to end, then expects output such as: 1 {"ok":true}. The first two
// characters are cut off before parsing, and the checks before that keep other output away from
// the JSON parser.
bool statusAnswered(ChildProcess& client) {
    const auto answered = client.wait();
    return answered.exitStatus == 0 && answered.output.starts_with("1 ") &&
           nlohmann::json::parse(answered.output.substr(2))["ok"] == true;
}

// A runtime folder with the main application's container, the socket where the socket unit puts
// it, made with the unit's own modes, and the connector program handed what a test chooses.
class ActivationSocketTest : public ::testing::Test {
protected:
    ActivationSocketTest() {
        ::chmod(runtime_.path().c_str(), 0700);
        std::string listen = unitSetting("ListenStream");
        // In systemd units %t stands for the runtime directory, so "%t/app/x" becomes the
        // temporary folder followed by "/app/x".
        if (listen.starts_with("%t")) {
            listen.replace(0, 2, runtime_.path().string());
        }
        activationPath_ = listen;
        // Modes in units are octal: "0700" has to become 448, which is rwx for the owner alone.
        // Read as decimal it would be 700, or 01274 in octal.
        const auto directoryMode =
            static_cast<mode_t>(std::stoul(unitSetting("DirectoryMode"), nullptr, 8));
        // The parent folder comes first because mkdir makes one level at a time.
        for (const std::filesystem::path& folder :
             {runtime_.path() / applicationFoldersName, std::filesystem::path(container_)}) {
            ::mkdir(folder.c_str(), directoryMode);
        }
    }

    // Keep the returned descriptor open for the whole test: it plays the service manager's part,
    // holding the socket and its queue alive while no connector runs.
    FileDescriptor activationSocket() const {
        return boundSocket(activationPath_, SOCK_STREAM,
                           static_cast<mode_t>(std::stoul(unitSetting("SocketMode"), nullptr, 8)),
                           true);
    }

    // An empty list starts the connector without activation. The numbers carry no ownership, so
    // the descriptors behind them must still be open at this call.
    std::unique_ptr<ChildProcess> connector(std::vector<int> handed,
                                            std::vector<std::string> environment = {}) const {
        ChildProcess::Options options;
        options.environment = std::move(environment);
        // Points the connector at the temporary folder, so that it works in the same container the
        // fixture looks into.
        options.environment.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
        options.collectErrors = true;
        options.handedSockets = std::move(handed);
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{ONDRIK_CONNECTOR_EXECUTABLE, "--headless"}, options);
    }

    std::unique_ptr<ChildProcess> statusClient(const std::string& socket) const {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{ONDRIK_FRAME_CLIENT, socket, "call",
                                     R"({"protocolVersion":2,"operation":"status"})"},
            ChildProcess::Options{});
    }

    // Waits for the endpoint file, so it also tells that the connector has begun to serve. It
    // gives nullopt both when no file appears and when the file yields no socket path.
    std::optional<std::string> publishedSocket() const {
        const auto published = waitForFile(endpoint_);
        if (!published) {
            return std::nullopt;
        }
        const auto socket = socketPathOfEndpoint(*published, container_);
        return socket ? std::optional(*socket) : std::nullopt;
    }

    // The lines the program logged until one starting with prefix, where no system log takes
    // them first.
    static bool logsLineStartingWith(ChildProcess& program, const std::string& prefix) {
        // Lines read on the way are gone, so a second search finds only what was logged later.
        for (auto line = program.readLine(patience); line; line = program.readLine(patience)) {
            if (line->starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

    // Members are initialised in the order declared: container_ needs the folder's path, and
    // endpoint_ needs container_.
    TemporaryDirectory runtime_;
    std::string container_ =
        containerPath(endpointApplicationID(BundleInfo::main()), runtime_.path().string(), {});
    std::string endpoint_ = container_ + "/" + endpointFileName;
    std::string activationPath_;
};

// The connection that started it waits in the socket's queue and is the first served; the socket
// stays for the service manager, which made it.
TEST_F(ActivationSocketTest, TheUnitsSocketIsAdoptedServedAndLeftInPlace) {
    // Ties the unit to the program's own constants: a name changed on one side alone fails here.
    EXPECT_EQ(unitSetting("ListenStream"),
              "%t/app/" + endpointApplicationID(BundleInfo::main()) + "/" + activationSocketName);
    const FileDescriptor socket = activationSocket();
    auto first = statusClient(activationPath_);
    auto program = connector({socket.get()});
    EXPECT_TRUE(statusAnswered(*first));
    EXPECT_EQ(publishedSocket(), activationPath_);

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(endpoint_));
    EXPECT_TRUE(std::filesystem::exists(activationPath_));
}

TEST_F(ActivationSocketTest,
       AnActivatedConnectorLeavesWhenQuietAndTheNextConnectionWaitsForTheNext) {
    const FileDescriptor socket = activationSocket();
    // One second without clients is enough to make the connector leave, which keeps the test
    // short.
    const std::vector<std::string> quick{"ONDRIK_GPG_CONNECTOR_QUIET_SECONDS=1"};
    auto program = connector({socket.get()}, quick);
    ASSERT_EQ(publishedSocket(), activationPath_);
    EXPECT_TRUE(statusAnswered(*statusClient(activationPath_)));
    ASSERT_TRUE(program->exitsWithin(patience)) << "an activated connector stayed";
    EXPECT_EQ(program->wait().exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(endpoint_));
    EXPECT_TRUE(std::filesystem::exists(activationPath_));

    // Meanwhile only the service manager listens; the next start takes the connection.
    auto waiting = statusClient(activationPath_);
    // The test's descriptor kept the socket listening after the first connector ended, so the
    // kernel queued the connection and this process finds it there.
    auto next = connector({socket.get()}, quick);
    EXPECT_TRUE(statusAnswered(*waiting));
    ASSERT_TRUE(next->exitsWithin(patience));
    EXPECT_EQ(next->wait().exitStatus, 0);
}

// Never quits on its own when not activated, so the service-only unit and scripts stay served.
TEST_F(ActivationSocketTest, ANonActivatedConnectorStaysThroughAQuietPeriod) {
    auto program = connector({}, {"ONDRIK_GPG_CONNECTOR_QUIET_SECONDS=1"});
    const auto socket = publishedSocket();
    ASSERT_TRUE(socket);
    EXPECT_NE(*socket, activationPath_);
    // Two seconds are twice the configured quiet time, so a connector that applied it without
    // activation would be gone. The status call afterwards shows that it still serves.
    EXPECT_FALSE(program->exitsWithin(std::chrono::seconds(2)));
    EXPECT_TRUE(statusAnswered(*statusClient(*socket)));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().exitStatus, 0);
}

TEST_F(ActivationSocketTest,
       HandedDescriptorsThatAreNotTheActivationSocketAreLeftAndServingGoesOn) {
    const std::string elsewhere = container_ + "/other.socket";
    // Each row departs in one respect from a single listening stream socket of mode 0600 at the
    // activation path. The datagram row also has listening off, since such sockets cannot listen.
    const struct Case {
        const char* name;
        std::string path;
        int type;
        mode_t mode;
        bool listening;
        int count;
    } cases[] = {
        {"two sockets", activationPath_, SOCK_STREAM, 0600, true, 2},
        {"another path", elsewhere, SOCK_STREAM, 0600, true, 1},
        {"others may connect", activationPath_, SOCK_STREAM, 0666, true, 1},
        {"not listening", activationPath_, SOCK_STREAM, 0600, false, 1},
        {"datagrams", activationPath_, SOCK_DGRAM, 0600, false, 1},
    };
    for (const Case& testCase : cases) {
        // Most rows share a path, and bind fails on a file that exists. Removing a missing file is
        // no error.
        std::filesystem::remove(testCase.path);
        const FileDescriptor socket =
            boundSocket(testCase.path, testCase.type, testCase.mode, testCase.listening);
        // Repeats the same descriptor: a count of 2 hands over {fd, fd}.
        auto program =
            connector(std::vector<int>(static_cast<std::size_t>(testCase.count), socket.get()));
        if (!Log::acceptsLogLines("/dev/log")) {
            EXPECT_TRUE(logsLineStartingWith(*program, "[channel] The handed socket is not used"))
                << testCase.name;
        }
        const auto served = publishedSocket();
        ASSERT_TRUE(served) << testCase.name;
        // The connector must fall back to a socket of its own, and the status call proves that
        // this one answers.
        EXPECT_NE(*served, testCase.path) << testCase.name;
        EXPECT_TRUE(statusAnswered(*statusClient(*served))) << testCase.name;
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait().exitStatus, 0) << testCase.name;
        std::filesystem::remove(testCase.path);
    }
}

// The window, say, serves: the activated connector keeps the socket's connections queued until
// it ends, then serves them; one without the socket leaves at once, as nothing that failed.
TEST_F(ActivationSocketTest, WhileAnotherServesAnActivatedConnectorWaitsAndAnotherLeaves) {
    // The test process itself holds the lock, which is why the log line expected below names its
    // own pid and "window".
    auto held = InstanceLock::acquire(container_, "window");
    ASSERT_TRUE(held) << held.error().message;
    auto plain = connector({});
    ASSERT_TRUE(plain->exitsWithin(patience));
    EXPECT_EQ(plain->wait().exitStatus, servedElsewhereExitStatus);

    const FileDescriptor socket = activationSocket();
    auto program = connector({socket.get()});
    if (!Log::acceptsLogLines("/dev/log")) {
        EXPECT_TRUE(logsLineStartingWith(
            *program, "[app] Waiting to serve until the other connector ends: The GPG Connector "
                      "already runs for this user (pid " +
                          std::to_string(::getpid()) + ", window)"));
    }
    auto queued = statusClient(activationPath_);
    // No endpoint may be published while the lock is held elsewhere, even though a client is
    // already queued.
    EXPECT_FALSE(std::filesystem::exists(endpoint_));
    // Overwriting the result with an error destroys the lock inside it and so releases it, which
    // lets the waiting connector begin.
    held = fail(Error{});
    EXPECT_TRUE(statusAnswered(*queued));
    EXPECT_EQ(publishedSocket(), activationPath_);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().exitStatus, 0);
}

} // namespace
} // namespace ondrik::testing
