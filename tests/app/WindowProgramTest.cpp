/*
 * Runs the built connector as a child process and judges it from outside: by its exit status, its
 * output and the endpoint file it publishes. Window tests start their own Xvfb and a private pair
 * of runtime and configuration folders, so they meet neither the user's desktop nor a connector
 * already running there. The usual path is to start a program, wait for the endpoint file, act,
 * send SIGTERM and check that the file is gone.
 */
#include "platform/BundleInfo.h"
#include "service/EndpointFile.h"
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::ChildProcess;
using testing::TemporaryDirectory;

// Polls until the path exists. The path is looked at before the clock, so it is checked at least
// once even with a limit of zero, and the steady clock keeps changes of the system time out of the
// limit.
bool waitFor(const std::filesystem::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Looks in these fixed folders only, not in PATH. An empty result means not found, which the tests
// turn into a skip.
std::string findProgram(const char* name) {
    for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(directory) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// A display number with neither a socket nor a lock file, so Xvfb can take it.
int freeDisplay() {
    // Starts somewhere from 90 to 139 depending on the process, so that test programs running side
    // by side tend to try different numbers first. Process 1234, for example, starts at 90 + 34 =
    // 124 and counts up from there until a number is free.
    for (int display = 90 + getpid() % 50;; ++display) {
        const std::string number = std::to_string(display);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
            !std::filesystem::exists("/tmp/.X" + number + "-lock")) {
            return display;
        }
    }
}

// Xvfb on a free display for the length of one test.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string& xvfb)
        : number_(freeDisplay()), name_(":" + std::to_string(number_)),
          server_({xvfb, name_, "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {}) {}
    ~VirtualDisplay() {
        // Waits for the server after asking it to end, so it is gone before the next test picks a
        // display.
        server_.signal(SIGTERM);
        server_.wait();
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // A started process is not enough: clients can connect only once the server has created its
    // socket, so this waits up to 15 seconds for that file.
    bool ready() const {
        return server_.started() &&
               waitFor("/tmp/.X11-unix/X" + std::to_string(number_), std::chrono::seconds(15));
    }
    const std::string& name() const { return name_; }

private:
    // The order matters: members are initialised as declared, the name is built from the number,
    // and the server's arguments use the name.
    int number_;
    std::string name_;
    ChildProcess server_;
};

// The folders of a user's desktop session, private to one test.
struct DesktopSession {
    TemporaryDirectory runtime;
    TemporaryDirectory config;

    // The environment of a program started on display in this session.
    ChildProcess::Options on(const VirtualDisplay& display) const {
        ChildProcess::Options options;
        // The empty WAYLAND_DISPLAY and the xcb platform send Qt to the virtual X server, also
        // when the tests run inside a Wayland session.
        options.environment = {"DISPLAY=" + display.name(),
                               "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb",
                               "XDG_RUNTIME_DIR=" + runtime.path().string(),
                               "XDG_CONFIG_HOME=" + config.path().string()};
        return options;
    }
    // Builds the path with the program's own functions from the session's runtime folder, so the
    // test looks where the connector publishes.
    std::filesystem::path endpoint() const {
        return std::filesystem::path(containerPath(endpointApplicationID(BundleInfo::main()),
                                                   runtime.path().string(), {})) /
               endpointFileName;
    }
};

TEST(WindowProgramTest, TheWindowServesUntilAStopSignalThenWithdrawsTheEndpoint) {
    const std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    const VirtualDisplay display(xvfb);
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";

    // Declared before the processes that use it, so its folders outlive their ChildProcess
    // objects.
    const DesktopSession session;
    ChildProcess::Options options = session.on(display);
    ChildProcess connector({ONDRIK_CONNECTOR_EXECUTABLE, "--window"}, options);
    ASSERT_TRUE(connector.started());
    const std::filesystem::path endpoint = session.endpoint();
    ASSERT_TRUE(waitFor(endpoint, std::chrono::seconds(30))) << "no endpoint after start";

    // The same options mean the same runtime folder, which is how the second launch can find the
    // first. It must end by itself with status 0, as nothing here signals it.
    ChildProcess second({ONDRIK_CONNECTOR_EXECUTABLE, "--window"}, options);
    const ChildProcess::Finished handedOver = second.wait();
    EXPECT_EQ(handedOver.exitStatus, 0) << handedOver.output;
    EXPECT_TRUE(std::filesystem::exists(endpoint)) << "the second launch took the endpoint";

    connector.signal(SIGTERM);
    const ChildProcess::Finished finished = connector.wait();
    EXPECT_EQ(finished.exitStatus, 0) << finished.output;
    // Checked only after the process has ended, since withdrawing the endpoint is part of its
    // shutdown.
    EXPECT_FALSE(std::filesystem::exists(endpoint));
}

// A headless connector (the systemd unit, say) already serves, and "Open at login" starts the
// window too: the window shows the running connector's state, with no error, and leaves it be.
TEST(WindowProgramTest, AWindowStartWhileAHeadlessConnectorServesShowsItsStateWithoutAnError) {
    const std::string xvfb = findProgram("Xvfb");
    const std::string xdotool = findProgram("xdotool");
    if (xvfb.empty() || xdotool.empty()) {
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    const VirtualDisplay display(xvfb);
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";

    const DesktopSession session;
    ChildProcess::Options options = session.on(display);
    ChildProcess headless({ONDRIK_CONNECTOR_EXECUTABLE, "--headless"}, options);
    const std::filesystem::path endpoint = session.endpoint();
    ASSERT_TRUE(waitFor(endpoint, std::chrono::seconds(30))) << "no endpoint after start";
    // Remembered to show later that the window never wrote the endpoint again: a check for
    // existence alone would miss a rewrite.
    const auto published = std::filesystem::last_write_time(endpoint);

    options.collectErrors = true;
    ChildProcess window({ONDRIK_CONNECTOR_EXECUTABLE, "--window"}, options);
    std::optional<std::string> line;
    // Reads until the expected line appears or no line comes within 30 seconds. In the second case
    // line is empty and the assertion below fails. Each line before the match must not report the
    // running connector as an error.
    while ((line = window.readLine(std::chrono::seconds(30))) &&
           line->find("Another connector of this user serves; the window shows its state") ==
               std::string::npos) {
        EXPECT_EQ(line->find("already runs"), std::string::npos) << *line;
    }
    ASSERT_TRUE(line) << "the window did not attach to the running connector";

    ChildProcess::Options onDisplay;
    onDisplay.environment = {"DISPLAY=" + display.name()};
    // With --sync the search itself waits for a visible window of exactly this title and then
    // prints its id. If none appears, readLine() gives up after 30 seconds and the empty fallback
    // fails the check.
    ChildProcess search(
        {xdotool, "search", "--sync", "--onlyvisible", "--name", "^Ondrik GPG Connector$"},
        onDisplay);
    EXPECT_FALSE(search.readLine(std::chrono::seconds(30)).value_or("").empty())
        << "no window appeared";
    // Guards against a window that appears and then closes because another connector holds the
    // lock.
    EXPECT_FALSE(window.exitsWithin(std::chrono::milliseconds(500))) << "the window went away";

    // The window ends first, while the headless connector still serves, so the next check can show
    // that closing the window neither removed nor rewrote the other's endpoint.
    window.signal(SIGTERM);
    EXPECT_EQ(window.wait().exitStatus, 0);
    EXPECT_EQ(std::filesystem::last_write_time(endpoint), published);
    headless.signal(SIGTERM);
    EXPECT_EQ(headless.wait().exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(endpoint));
}

// Needs no Xvfb and so is never skipped. With no mode argument the program has to choose by
// itself, and the endpoint appearing without a display shows that it serves.
TEST(WindowProgramTest, WithoutArgumentsOrADisplayTheProgramRunsHeadless) {
    const TemporaryDirectory runtime;
    const TemporaryDirectory config;
    ChildProcess::Options options;
    // Both display variables are set to empty, so a desktop session around the test run does not
    // make the program open a window.
    options.environment = {
        "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + runtime.path().string(),
        "XDG_CONFIG_HOME=" + config.path().string()};
    ChildProcess connector({ONDRIK_CONNECTOR_EXECUTABLE}, options);
    const std::filesystem::path endpoint =
        std::filesystem::path(
            containerPath(endpointApplicationID(BundleInfo::main()), runtime.path().string(), {})) /
        endpointFileName;
    ASSERT_TRUE(waitFor(endpoint, std::chrono::seconds(30))) << "no endpoint after start";
    connector.signal(SIGTERM);
    const ChildProcess::Finished finished = connector.wait();
    EXPECT_EQ(finished.exitStatus, 0) << finished.output;
    EXPECT_FALSE(std::filesystem::exists(endpoint));
}

} // namespace
} // namespace ondrik
