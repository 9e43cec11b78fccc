#include "RunningConnector.h"
#include "platform/CodeSignature.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondrik::testing {
namespace {

constexpr int clientCount = 8;
constexpr int requestsPerClient = 500;

TEST(ConnectorLoadTest, ClientsAtOnceEachGetExactlyTheirOwnReplies) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    GnuPGTestHome home;
    const std::string fingerprint = home.generateKey("Load <load@example.org>");
    RunningConnector connector(home);
    ASSERT_TRUE(connector.published());

    ChildProcess::Options besideTheConnector;
    // The load client gets no socket path among its arguments; this variable ties it to the
    // connector under test.
    besideTheConnector.environment = {"XDG_RUNTIME_DIR=" + connector.runtimeDirectory()};
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int index = 0; index < clientCount; ++index) {
        // All clients are started before the first wait, so that they overlap; waiting in this
        // loop would run them one after the other.
        clients.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{ONDRIK_LOAD_CLIENT, std::to_string(index),
                                     std::to_string(requestsPerClient), fingerprint},
            besideTheConnector));
    }
    for (int index = 0; index < clientCount; ++index) {
        const auto finished = clients[static_cast<std::size_t>(index)]->wait();
        EXPECT_EQ(finished.exitStatus, 0) << "client " << index << ":\n" << finished.output;
        // With 500 requests the output must end in "answered 500"; exit status 0 alone would not
        // show that the count was reached.
        EXPECT_TRUE(
            finished.output.ends_with("answered " + std::to_string(requestsPerClient) + "\n"))
            << "client " << index << ":\n"
            << finished.output;
    }

    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

// The signature records the size, so the copy is refused from fstat alone, not after a GiB of
// hashing.
TEST(ConnectorLoadTest, ASparseGiantCopyBesideTheRealSignatureCostsTheConnectorNoTime) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    GnuPGTestHome home;
    RunningConnector connector(home);
    ASSERT_TRUE(connector.published());
    const TemporaryDirectory folder;
    const std::string copy = folder / "client";
    std::filesystem::copy_file(ONDRIK_FRAME_CLIENT, copy);
    std::filesystem::copy_file(std::string(ONDRIK_FRAME_CLIENT) + CodeSignature::signatureSuffix,
                               copy + CodeSignature::signatureSuffix);
    // Growing the file after the copy adds a hole of nearly 1 GiB instead of written data, while
    // the copied signature still describes the original.
    std::filesystem::resize_file(copy, std::size_t{1} << 30);

    const auto before = connector.cpuTime();
    const auto refused =
        ChildProcess({copy, connector.socketPath(), "call", statusRequest}, {}).wait();
    EXPECT_EQ(refused.exitStatus, frameClientNoReply) << refused.output;
    EXPECT_LT(connector.cpuTime() - before, std::chrono::milliseconds(100));
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

// Admitted clients that then say nothing, or stall inside the largest frame, twice as many as
// the connector takes at once: the main application is still served within a second, and the
// stalled frames cost only what they sent, or nothing while they wait for room.
TEST(ConnectorLoadTest, SilentAndStalledClientsNeitherDelayTheMainApplicationNorFillMemory) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    GnuPGTestHome home;
    RunningConnector connector(home);
    ASSERT_TRUE(connector.published());
    std::vector<std::unique_ptr<ChildProcess>> idle;
    for (int index = 0; index < 64; ++index) {
        const bool silent = index % 2 == 0;
        std::vector<std::string> command{ONDRIK_FRAME_CLIENT, connector.socketPath()};
        if (silent) {
            command.emplace_back("silent");
        } else {
            command.insert(command.end(),
                           {"hold", std::to_string(96 << 20), std::to_string(1 << 20)});
        }
        idle.push_back(std::make_unique<ChildProcess>(command, ChildProcess::Options{}));
        EXPECT_EQ(idle.back()->readLine(std::chrono::seconds(60)),
                  silent ? "admitted" : "announced");
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(replyOk(connector.call(statusRequest)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers shadow all memory, and AddressSanitizer keeps freed memory aside: not what
    // users run.
    EXPECT_LT(connector.peakMemory(), std::size_t{200} << 20);
#endif
    idle.clear();
    expectStopsCleanly(connector);
}

// The bound the README states for the connector's memory.
constexpr std::size_t statedPeak = std::size_t{352} << 20;

// Admitted clients that hold large frames half sent, or encrypt 60 MiB over and over: the main
// application's status is answered while they go on (stalled frames are held for 30 seconds,
// these calls come well before), and the connector's memory stays within what the README states.
TEST(ConnectorLoadTest, StalledAndGreedyClientsLeaveTheMainApplicationsStatusAnswered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    GnuPGTestHome home;
    const std::string fingerprint = home.generateKey("Greedy <greedy@example.org>");
    const struct {
        const char* name;
        int clients;
        std::vector<std::string> command;
        // What each says once it is busy.
        const char* busy;
    } cases[] = {
        {"four stalled inside 96 MiB frames",
         4,
         {"hold", std::to_string(96 << 20), std::to_string(60 << 20)},
         "announced"},
        {"six encrypting 60 MiB in a loop",
         6,
         {"encrypt", fingerprint, std::to_string(60 << 20)},
         "encrypted"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
#ifdef __SANITIZE_THREAD__
        // Six 60 MiB encryptions under ThreadSanitizer take minutes; the stalled frames already
        // take the budget's paths.
        if (testCase.clients == 6) {
            continue;
        }
#endif
        RunningConnector connector(home);
        ASSERT_TRUE(connector.published());
        std::vector<std::unique_ptr<ChildProcess>> greedy;
        for (int index = 0; index < testCase.clients; ++index) {
            std::vector<std::string> command{ONDRIK_FRAME_CLIENT, connector.socketPath()};
            command.insert(command.end(), testCase.command.begin(), testCase.command.end());
            greedy.push_back(std::make_unique<ChildProcess>(command, ChildProcess::Options{}));
        }
        for (auto& client : greedy) {
            EXPECT_EQ(client->readLine(std::chrono::seconds(60)), testCase.busy);
        }
        // One of the stalled frames has room and is read: the connector holds what it sent.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (connector.peakMemory() < (std::size_t{60} << 20) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int call = 0; call < 5; ++call) {
            EXPECT_TRUE(replyOk(connector.call(statusRequest)));
        }
        for (const auto& client : greedy) {
            EXPECT_FALSE(client->exitsWithin(std::chrono::milliseconds(0)));
        }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(connector.peakMemory(), statedPeak);
#endif
        greedy.clear();
        expectStopsCleanly(connector);
    }
}

} // namespace
} // namespace ondrik::testing
