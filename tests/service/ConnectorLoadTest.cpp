#include "RunningConnector.h"
#include "platform/CodeSignature.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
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
    besideTheConnector.environment = {"XDG_RUNTIME_DIR=" + connector.runtimeDirectory()};
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int index = 0; index < clientCount; ++index) {
        clients.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{ONDRIK_LOAD_CLIENT, std::to_string(index),
                                     std::to_string(requestsPerClient), fingerprint},
            besideTheConnector));
    }
    for (int index = 0; index < clientCount; ++index) {
        const auto finished = clients[static_cast<std::size_t>(index)]->wait();
        EXPECT_EQ(finished.exitStatus, 0) << "client " << index << ":\n" << finished.output;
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
// stalled frames cost only what they sent.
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
        EXPECT_EQ(idle.back()->readLine(std::chrono::seconds(60)), silent ? "admitted" : "sent");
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

} // namespace
} // namespace ondrik::testing
