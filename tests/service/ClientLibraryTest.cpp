/*
 * Runs two client programs against a live connector: the library client, and the command-line
 * client fed a raw request on standard input. Each test starts its own connector over a GnuPG
 * home, waits until it is published, runs a client as a child process with that connector's
 * options, and compares exit status and output. Each ends by expecting a clean stop, so a client
 * that upsets the connector fails the test too.
 */
#include "RunningConnector.h"
#include "protocol/ConnectorLimits.h"
#include "support/TemporaryDirectory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace ondrik::testing {
namespace {

constexpr const char* message = "pay 10 euros\n";

class ClientLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            // A skip in SetUp also keeps the test body from running, so no connector is started
            // without the rights it needs.
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
        own_ = home_.generateKey("Owen <owen@example.org>");
    }

    ChildProcess::Finished runLibraryClient(const RunningConnector& connector,
                                            std::vector<std::string> arguments) const {
        // ChildProcess takes the program as its first argument. The list was passed by value, so
        // the caller's copy is not changed.
        arguments.insert(arguments.begin(), ONDRIK_LIBRARY_CLIENT);
        return ChildProcess(std::move(arguments), connector.commandLineOptions()).wait();
    }

    GnuPGTestHome home_;
    std::string own_;
};

TEST_F(ClientLibraryTest, ThreadsSharingOneClientAllGetTheirAnswers) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const auto finished = runLibraryClient(connector, {"threads", "8", "50"});
    EXPECT_EQ(finished.exitStatus, 0) << finished.output;
    // 8 threads with 50 calls each make 400 answers.
    EXPECT_EQ(finished.output, "answered 400\n");
    expectStopsCleanly(connector);
}

// The connector calls both "error"; the library asks the keyring which it is.
TEST_F(ClientLibraryTest, ASignerMissingFromTheKeyringIsToldApart) {
    GnuPGTestHome others;
    const std::string missing = others.generateKey("Mia <mia@example.org>");
    const struct {
        const char* name;
        const GnuPGTestHome& home;
        std::string key;
        const char* state;
    } cases[] = {
        {"own key", home_, own_, "valid\n"},
        {"a key the keyring lacks", others, missing, "keyMissing\n"},
    };
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const TemporaryDirectory files;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The trailing ! makes gpg sign with exactly this key instead of choosing one of its
        // subkeys.
        const auto signed_ =
            test.home.gpg({"--clear-sign", "--local-user", test.key + "!"}, message);
        ASSERT_EQ(signed_.status, 0) << signed_.err;
        std::ofstream(files / "message.asc", std::ios::binary | std::ios::trunc) << signed_.out;
        const auto finished = runLibraryClient(connector, {"verify", files / "message.asc"});
        EXPECT_EQ(finished.exitStatus, 0) << finished.output;
        EXPECT_EQ(finished.output, test.state);
    }
    expectStopsCleanly(connector);
}

// raw takes what the connector takes, to the byte: a status request padded with blanks.
TEST_F(ClientLibraryTest, RawSendsARequestOfExactlyTheConnectorsLimit) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const TemporaryDirectory files;
    std::string request = statusRequest;
    // JSON allows whitespace after a value, so the padding brings the request to the limit without
    // changing what it asks.
    request.resize(ConnectorLimits::requestBytes, ' ');
    std::ofstream(files / "request.json", std::ios::binary) << request;
    // The shell is needed for the redirection: $0 is the client program and $1 the request file.
    // Because of exec the client replaces the shell, and the exit status is the client's own.
    const auto finished = ChildProcess({"/bin/sh", "-c", "exec \"$0\" raw < \"$1\"",
                                        ONDRIK_CLIENT_PROGRAM, files / "request.json"},
                                       connector.commandLineOptions())
                              .wait();
    EXPECT_EQ(finished.exitStatus, 0) << finished.output.substr(0, 2000);
    EXPECT_NE(finished.output.find("\"ok\":true"), std::string::npos)
        << finished.output.substr(0, 2000);
    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
