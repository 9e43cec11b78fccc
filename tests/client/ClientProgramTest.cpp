#include "client/FakeConnector.h"
#include "gpgme/TemporaryDirectory.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"
#include "service/EndpointFile.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace ondrik {
namespace {

using testing::FakeConnector;
using testing::FakeReply;
using testing::TemporaryDirectory;
using namespace std::string_literals;

struct ProgramRun {
    int exitStatus = -1;
    std::string output;
    std::string diagnostics;
};

std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// In a session of its own the program has no controlling terminal, so it can never stop to
// ask the person running the tests.
ProgramRun runClient(const FakeConnector& connector, std::vector<std::string> arguments,
                     const std::string& input = "") {
    const TemporaryDirectory files;
    std::ofstream(files / "in", std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (files / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (files / "out").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (files / "err").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = ONDRIK_CLIENT_EXECUTABLE;
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::string runtime = "XDG_RUNTIME_DIR=" + connector.runtimeDirectory();
    std::array<char*, 2> environment{runtime.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                      environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ProgramRun run;
    EXPECT_EQ(spawned, 0);
    int status = 0;
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    }
    run.output = contentsOf(files / "out");
    run.diagnostics = contentsOf(files / "err");
    return run;
}

std::string encoded(const GPGConnectorResponse& response) {
    const auto bytes = response.encode();
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? std::string(bytes->view()) : std::string();
}

GPGConnectorRequest decoded(const std::string& request) {
    auto parsed = GPGConnectorRequest::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    EXPECT_TRUE(parsed) << request;
    return parsed ? std::move(*parsed) : GPGConnectorRequest();
}

GPGConnectorResponse success() {
    GPGConnectorResponse response;
    response.protocolVersion = 2;
    response.ok = true;
    return response;
}

GPGConnectorKey aliceKey() {
    GPGConnectorKey key;
    key.fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    key.keyID = "89ABCDEF01234567";
    key.userIDs = {"Alice <alice@example.org>"};
    key.algorithm = "EdDSA";
    key.keySize = 255;
    key.creationDate = ConnectorDate{700'000'000};
    key.hasSecretKey = true;
    key.canSign = true;
    return key;
}

class ClientProgramTest : public ::testing::Test {
protected:
    ClientProgramTest() : connector_(appGroupIdentifier(BundleInfo::main())) {
        connector_.bindAndPublish();
    }

    FakeConnector connector_;
};

TEST_F(ClientProgramTest, RawPassesTheRequestThroughAndTellsEveryReplyKind) {
    const std::string request = R"({"protocolVersion":2,"operation":"status"})";
    const struct {
        const char* name;
        FakeReply reply;
        int exitStatus;
        std::string output;
        std::string diagnostics;
    } cases[] = {
        {"response", {ReplyKind::response, R"({"ok":false})"}, 0, "{\"ok\":false}\n", ""},
        {"error object",
         {ReplyKind::error, std::string(errorObject(Error{"d", 1, "Too large."}).view())},
         1,
         "",
         "ondrik-gpg-client: Too large.\n"},
        {"no reply",
         {ReplyKind::none, ""},
         1,
         "",
         "ondrik-gpg-client: The GPG Connector sent no reply to the request.\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector(appGroupIdentifier(BundleInfo::main()));
        connector.bindAndPublish();
        connector.serve([&test](const std::string&) { return test.reply; });
        const ProgramRun run = runClient(connector, {"raw"}, request);
        EXPECT_EQ(run.exitStatus, test.exitStatus);
        EXPECT_EQ(run.output, test.output);
        EXPECT_EQ(run.diagnostics, test.diagnostics);
        EXPECT_EQ(connector.stop(), std::vector<std::string>{request});
    }
}

TEST_F(ClientProgramTest, WithoutAConnectorTheProgramSaysHowToStartIt) {
    FakeConnector absent(appGroupIdentifier(BundleInfo::main()));
    const ProgramRun run = runClient(absent, {"status"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.diagnostics, "ondrik-gpg-client: The GPG Connector is not running. Start it "
                               "with ondrik-gpg-connector --headless.\n");
}

TEST_F(ClientProgramTest, KeysArePrintedReadably) {
    connector_.serve([](const std::string&) {
        GPGConnectorResponse response = success();
        response.keys = std::vector<GPGConnectorKey>{aliceKey()};
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const ProgramRun run = runClient(connector_, {"list-keys"});
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    EXPECT_EQ(run.output, "pub   EdDSA/255  created 2023-03-08 [secret] [sign]\n"
                          "      0123456789ABCDEF0123456789ABCDEF01234567\n"
                          "uid   Alice <alice@example.org>\n");
    const auto requests = connector_.stop();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front(), R"({"protocolVersion":2,"operation":"listKeys"})");
}

TEST_F(ClientProgramTest, AFailureResponseIsReportedWithItsMessage) {
    connector_.serve([](const std::string&) {
        GPGConnectorResponse response;
        response.protocolVersion = 2;
        response.error = "Missing plaintext";
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const ProgramRun run = runClient(connector_, {"encrypt", "--recipient", "A"}, "");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.diagnostics, "ondrik-gpg-client: Missing plaintext\n");
    connector_.stop();
}

TEST_F(ClientProgramTest, DecryptedDataGoesToANewPrivateFileAndNeverOverAnOldOne) {
    connector_.serve([](const std::string& request) {
        GPGConnectorResponse response = success();
        response.data = decoded(request).data->clone();
        response.wasSigned = false;
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const TemporaryDirectory directory;
    const std::string output = directory / "plain.txt";
    const ProgramRun run = runClient(connector_, {"decrypt", "--output", output}, "secret\0x"s);
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    EXPECT_EQ(contentsOf(output), "secret\0x"s);
    EXPECT_EQ(std::filesystem::status(output).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(connector_.stop().size(), 1U);

    const ProgramRun again = runClient(connector_, {"decrypt", "--output", output}, "other");
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.diagnostics.find("already exists"), std::string::npos) << again.diagnostics;
    EXPECT_EQ(contentsOf(output), "secret\0x"s);
}

// Answers the prepare with a token and the located key, and a redemption with the changed key.
FakeReply lifecycleAnswer(const std::string& request) {
    const GPGConnectorRequest received = decoded(request);
    GPGConnectorResponse response = success();
    if (received.operation == "prepareLifecycleMutation") {
        response.fingerprint = aliceKey().fingerprint;
        response.confirmationChallenge = std::string(72, 't');
        response.confirmationExpiresAt = ConnectorDate{800'000'000};
    } else if (received.operation == "changeExpiration") {
        response.keys = std::vector<GPGConnectorKey>{aliceKey()};
    } else {
        response.ok = false;
        response.error = "A lifecycle confirmation cannot authorize this operation";
    }
    return FakeReply{ReplyKind::response, encoded(response)};
}

TEST_F(ClientProgramTest, ALifecycleChangeIsPreparedThenRedeemedWithTheIssuedToken) {
    connector_.serve(lifecycleAnswer);
    const ProgramRun run =
        runClient(connector_, {"change-expiration", "0x89abcdef01234567", "--never", "--yes"});
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    EXPECT_NE(run.output.find("uid   Alice <alice@example.org>"), std::string::npos);
    const auto requests = connector_.stop();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0], R"({"protocolVersion":2,"operation":"prepareLifecycleMutation",)"
                           R"("fingerprint":"0x89abcdef01234567",)"
                           R"("confirmationOperation":"changeExpiration"})");
    EXPECT_EQ(requests[1], R"({"protocolVersion":2,"operation":"changeExpiration",)"
                           R"("fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567",)"
                           R"("destructiveConfirmationToken":")" +
                               std::string(72, 't') + R"("})");
}

TEST_F(ClientProgramTest, WithoutATerminalToConfirmOnTheTokenIsBurntAndNothingChanges) {
    connector_.serve(lifecycleAnswer);
    const ProgramRun run = runClient(connector_, {"change-expiration", "FPR", "--never"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.diagnostics.find("no terminal"), std::string::npos) << run.diagnostics;
    const auto requests = connector_.stop();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(decoded(requests[0]).operation, "prepareLifecycleMutation");
    EXPECT_EQ(decoded(requests[1]).operation, "findKey");
    const GPGConnectorRequest burn = decoded(requests[2]);
    EXPECT_EQ(burn.operation, "status");
    EXPECT_EQ(burn.destructiveConfirmationToken, std::string(72, 't'));
}

} // namespace
} // namespace ondrik
