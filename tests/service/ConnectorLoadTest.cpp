#include "RunningConnector.h"

#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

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

} // namespace
} // namespace ondrik::testing
