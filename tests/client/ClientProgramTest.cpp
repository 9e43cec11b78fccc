/*
 * Runs the built client as a child process against a fake connector and compares its exit status,
 * its two output streams and the requests the connector received. A test hands serve() a function
 * from request text to reply, starts the program with runClient, and gets the requests back from
 * stop(); serve() has to come before a run that expects an answer. Helpers build keys and
 * responses, many of them from Alice's key, and choose a reply by the operation in the decoded
 * request. In these tests 0 means success, 1 a signature that was not accepted, 2 a usage error or
 * a refusal, 3 a limit, a connector error or no terminal to ask on, and 4 no running connector.
 */
#include "client/ClientCommand.h"
#include "client/FakeConnector.h"
#include "protocol/ConnectorError.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"
#include "service/EndpointFile.h"
#include "support/GermanLocale.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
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

// What one run left behind. exitStatus keeps its -1 when the program could not be started or was
// ended by a signal; a normal exit cannot give that value, since it lies between 0 and 255.
struct ProgramRun {
    int exitStatus = -1;
    std::string output;
    std::string diagnostics;
};

// Reads the file as bytes: binary mode and stream buffer iterators keep line breaks and NULs as
// they are. A file that cannot be opened comes back as an empty string, just like an empty file.
std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// In a session of its own the program has no controlling terminal, so it can never stop to
// ask the person running the tests.
ProgramRun runClient(const FakeConnector& connector, std::vector<std::string> arguments,
                     const std::string& input = "", std::vector<std::string> environment = {}) {
    // Holds the child's input and its two outputs. With plain files instead of pipes the program
    // can write as much as it likes while the parent only waits; nothing has to be drained in the
    // meantime.
    const TemporaryDirectory files;
    // The temporary stream is closed at the end of this statement, so the input is written out in
    // full before the child opens it.
    std::ofstream(files / "in", std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The path string built here dies with the statement. POSIX has addopen copy the path, so the
    // actions can still be used when the child is started.
    posix_spawn_file_actions_addopen(&actions, 0, (files / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (files / "out").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (files / "err").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = ONDRIK_CLIENT_EXECUTABLE;
    // By convention argv[0] is the program's own name, so callers pass just what follows it. The
    // insertion comes before pointers are taken, because it can move the strings.
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The child's environment holds this variable and what the caller gave, and nothing of the
    // test's own, such as HOME or LANG. The client looks for the endpoint below this directory,
    // which ties the run to the given connector. It is added before the pointers are collected,
    // since push_back can move the strings and short ones usually keep their text inside the
    // object.
    environment.push_back("XDG_RUNTIME_DIR=" + connector.runtimeDirectory());
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    // posix_spawn finds the end of both lists by a null pointer.
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ProgramRun run;
    // A failed start is recorded but does not end the helper: the check of spawned below skips the
    // wait, and the caller gets a run with exitStatus -1.
    EXPECT_EQ(spawned, 0);
    int status = 0;
    // The conditions build on each other: pid counts only after a successful start, and status
    // only after a successful wait. Waiting also makes sure that the program has ended before its
    // output files are read below.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    }
    run.output = contentsOf(files / "out");
    run.diagnostics = contentsOf(files / "err");
    return run;
}

// Makes the text that a FakeReply carries. An ASSERT cannot be used in a function that returns a
// value, so a response that cannot be encoded is recorded with EXPECT and an empty string is
// returned.
std::string encoded(const GPGConnectorResponse& response) {
    const auto bytes = response.encode();
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? std::string(bytes->view()) : std::string();
}

// Reads a request the way a connector would, so that tests can look at single fields. The
// characters are viewed as bytes without a copy, which is fine as long as request lives. A text
// that cannot be decoded fails the test and gives a blank request instead.
GPGConnectorRequest decoded(const std::string& request) {
    auto parsed = GPGConnectorRequest::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    EXPECT_TRUE(parsed) << request;
    return parsed ? std::move(*parsed) : GPGConnectorRequest();
}

// The starting point for good answers, in the protocol version that the client's requests carry.
// Several failure responses are built from a bare GPGConnectorResponse instead, where ok is left
// at its default.
GPGConnectorResponse success() {
    GPGConnectorResponse response;
    response.protocolVersion = 2;
    response.ok = true;
    return response;
}

// Other test keys are changed copies of this one. The key ID is the last sixteen digits of the
// fingerprint, so a long key ID on a command line can select it. Dates count seconds from the
// start of 2001: 700,000,000 is 8101 days and some hours, which falls on 2023-03-08, the date the
// listing test expects. The client prints validity 5 as [ultimate].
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
    key.validity = 5;
    return key;
}

// Gives a test a connector whose endpoint is already published. Tests that need an absent
// connector, or a fresh one for each row of a table, create their own and pass that to runClient.
class ClientProgramTest : public ::testing::Test {
protected:
    // The application ID becomes part of the endpoint's path, as endpointOf spells out; with a
    // different one the client would look in the wrong place.
    ClientProgramTest() : connector_(endpointApplicationID(BundleInfo::main())) {
        connector_.bindAndPublish();
    }

    FakeConnector connector_;
};

// raw does not interpret the response: {"ok":false} is printed with a line break added and the
// exit status is 0, where encrypt, for example, reports a failed response and exits with 2. An
// error object or a reply that never comes is not a response, so those rows print nothing on
// standard output.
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
         {ReplyKind::error,
          std::string(errorObject(ConnectorError::requestTooLarge().toError()).view())},
         3,
         "",
         "ondrik-gpg-client: The request is larger than the GPG Connector takes.\n"},
        {"no reply",
         {ReplyKind::none, ""},
         3,
         "",
         "ondrik-gpg-client: The GPG Connector sent no reply to the request.\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A connector for each row keeps the list from stop() down to this row's request. The
        // reply function may hold the row by reference because the table lives as long as the
        // test.
        FakeConnector connector(endpointApplicationID(BundleInfo::main()));
        connector.bindAndPublish();
        connector.serve([&test](const std::string&) { return test.reply; });
        const ProgramRun run = runClient(connector, {"raw"}, request);
        EXPECT_EQ(run.exitStatus, test.exitStatus);
        EXPECT_EQ(run.output, test.output);
        EXPECT_EQ(run.diagnostics, test.diagnostics);
        // Exactly the text given on standard input: raw neither encodes it anew nor adds to it.
        EXPECT_EQ(connector.stop(), std::vector<std::string>{request});
    }
}

// The client suggests the unit where the machine has it; HOME is unset in these runs.
bool systemHasTheUnit() {
    // The expected text has to follow the machine the test runs on: with the unit file in one of
    // these folders the client suggests systemctl, otherwise the program itself. A folder that
    // does not exist simply counts as a no.
    return std::ranges::any_of(
        std::vector<std::string>{"/etc/systemd/user", "/usr/local/lib/systemd/user",
                                 "/usr/lib/systemd/user", "/lib/systemd/user"},
        [](const std::string& folder) {
            return std::filesystem::exists(folder + "/ondrik-gpg-connector.service");
        });
}

// The folder and file names are written out here, so a changed layout shows up as a failed
// comparison of the message that says where the client looked.
std::string endpointOf(const FakeConnector& connector) {
    return connector.runtimeDirectory() + "/app/" + endpointApplicationID(BundleInfo::main()) +
           "/GPGConnector.endpoint";
}

TEST_F(ClientProgramTest, WithoutAConnectorTheProgramSaysWhereItLookedAndHowToStartIt) {
    // Neither bound nor published, so the client finds no endpoint in its runtime directory.
    FakeConnector absent(endpointApplicationID(BundleInfo::main()));
    const ProgramRun run = runClient(absent, {"status"});
    EXPECT_EQ(run.exitStatus, 4);
    const std::string start = systemHasTheUnit() ? "systemctl --user start ondrik-gpg-connector"
                                                 : "ondrik-gpg-connector --headless";
    EXPECT_EQ(run.diagnostics, "ondrik-gpg-client: The GPG Connector is not running (looked for " +
                                   endpointOf(absent) + "). Start it with " + start + ".\n");
}

TEST_F(ClientProgramTest, ResultsGoToStandardOutputForADashAndAsBinaryWhenAsked) {
    // Makes one round of serve, run and stop, so that the fixture's connector can be used for
    // several runs in turn with the same reply.
    const auto exportOnce = [this](std::vector<std::string> arguments) {
        connector_.serve([](const std::string&) {
            GPGConnectorResponse exported = success();
            exported.data = SecureBytes(std::string_view("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
                                                         "mDME\nZ+AB\n=abcd\n"
                                                         "-----END PGP PUBLIC KEY BLOCK-----\n"));
            return FakeReply{ReplyKind::response, encoded(exported)};
        });
        ProgramRun run = runClient(connector_, std::move(arguments));
        connector_.stop();
        return run;
    };
    const ProgramRun dash = exportOnce({"export", "-o", "-", aliceKey().fingerprint});
    EXPECT_EQ(dash.exitStatus, 0) << dash.diagnostics;
    EXPECT_TRUE(dash.output.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n")) << dash.output;
    const ProgramRun stdoutPath =
        exportOnce({"export", "--output", "/dev/stdout", aliceKey().fingerprint});
    EXPECT_EQ(stdoutPath.exitStatus, 0) << stdoutPath.diagnostics;
    // Both spellings must write to the standard output that the parent set up, and neither may
    // create a file or change the text.
    EXPECT_EQ(stdoutPath.output, dash.output);
    const ProgramRun binary = exportOnce({"export", "--binary", aliceKey().fingerprint});
    EXPECT_EQ(binary.exitStatus, 0) << binary.diagnostics;
    // The connector sent armor here too; the client decodes it. The eight Base64 characters spread
    // over two lines become these six bytes, and the BEGIN and END lines, the blank line and the
    // line starting with "=" leave nothing behind.
    EXPECT_EQ(binary.output, std::string("\x98\x33\x04\x67\xe0\x01", 6));
}

TEST_F(ClientProgramTest, InputOverTheLimitIsRefusedWithTheNumberBeforeAnythingIsSent) {
    // A reply is ready although no request should come: if the client did send one, it would
    // appear in the list checked at the end.
    connector_.serve([](const std::string&) { return FakeReply{ReplyKind::response, ""}; });
    // One byte over the limit is the smallest input that must be refused. The limit is 70 × 1024 ×
    // 1024 = 73400320 bytes, the number the message gives.
    const ProgramRun run = runClient(connector_, {"sign", "-u", aliceKey().fingerprint},
                                     std::string(ConnectorLimits::payloadBytes + 1, 'x'));
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.diagnostics,
              "ondrik-gpg-client: Standard input is larger than one command may send to the GPG "
              "Connector: at most 70 MiB (73400320 bytes) of input in all.\n");
    // An empty list shows that the size was checked before a request went out.
    EXPECT_TRUE(connector_.stop().empty());
}

TEST_F(ClientProgramTest, KeysArePrintedReadably) {
    connector_.serve([](const std::string&) {
        GPGConnectorResponse response = success();
        GPGConnectorKey key = aliceKey();
        // A user ID can hold whatever its maker put in. Sent to a terminal as they are, these
        // bytes could change the window title, erase the line and move the cursor back to its
        // start, leaving just "Trusted Bank" to be seen. The client has to print them as \x1B,
        // \x07 and \x0D.
        key.userIDs.emplace_back("Mallory \x1B]0;pwned\a\x1B[2K\rTrusted Bank");
        response.keys = std::vector<GPGConnectorKey>{key};
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const ProgramRun run = runClient(connector_, {"list-keys"});
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    // The validity is a field of the key, so both user IDs show the same [ultimate]. The marks
    // after the date come from hasSecretKey and canSign.
    EXPECT_EQ(run.output, "pub   EdDSA/255  created 2023-03-08 [secret] [sign]\n"
                          "      0123456789ABCDEF0123456789ABCDEF01234567\n"
                          "uid   [ultimate] Alice <alice@example.org>\n"
                          "uid   [ultimate] Mallory \\x1B]0;pwned\\x07\\x1B[2K\\x0DTrusted Bank\n");
    const auto requests = connector_.stop();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front(), R"({"protocolVersion":2,"operation":"listKeys"})");
}

TEST_F(ClientProgramTest, AFailureResponseIsReportedWithItsMessage) {
    connector_.serve([](const std::string&) {
        // Built without success(), so ok is never set and the client treats the answer as a
        // failure.
        GPGConnectorResponse response;
        response.protocolVersion = 2;
        response.error = "Missing plaintext";
        response.errorCode = "connector.error.invalid_request";
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const ProgramRun run =
        runClient(connector_, {"encrypt", "--recipient", aliceKey().fingerprint}, "");
    // The connector's wording is passed on unchanged after the program's name.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.diagnostics, "ondrik-gpg-client: Missing plaintext\n");
    connector_.stop();
}

// Refuses whatever it is sent. The tests below expect fuller texts than this error string, and
// different ones for encrypt and sign, so the client has to go by the code and its own command.
FakeReply outputTooLarge(const std::string& /*request*/) {
    GPGConnectorResponse response;
    response.protocolVersion = 2;
    response.error = "The output is too large.";
    response.errorCode = "connector.error.output_too_large";
    return FakeReply{ReplyKind::response, encoded(response)};
}

// Armor makes a third more of the output; only a binary message can still fit.
TEST_F(ClientProgramTest, AnArmoredMessageOverTheOutputLimitIsToldThatBinaryIsSmaller) {
    // Base64 writes three bytes as four characters, so binary output is three quarters of the
    // armored size: the quarter that the hint promises. With --binary already given there is
    // nothing left to suggest and the hint must be absent.
    for (const bool binary : {false, true}) {
        connector_.serve(outputTooLarge);
        std::vector<std::string> arguments{"encrypt", "-r", aliceKey().fingerprint};
        if (binary) {
            arguments.emplace_back("--binary");
        }
        const ProgramRun run = runClient(connector_, arguments, "large");
        EXPECT_EQ(run.exitStatus, 3);
        EXPECT_EQ(run.diagnostics,
                  std::string("ondrik-gpg-client: OpenPGP output exceeds the connector's 64 MiB "
                              "safety limit.\n") +
                      (binary ? "" : "--binary writes the same message a quarter smaller.\n"));
        connector_.stop();
    }
}

// Signatures come armored whatever --binary says, so only a detached one escapes the limit.
TEST_F(ClientProgramTest, AnInlineSignatureOverTheOutputLimitIsToldItsLimit) {
    // The text is the same both times, because for signatures it is the client that decodes, after
    // the connector's limit has applied. Three quarters of 64 MiB of armor is 48 MiB of data, and
    // line breaks take a little more, which gives the "about 47" in the message.
    for (const bool binary : {false, true}) {
        connector_.serve(outputTooLarge);
        std::vector<std::string> arguments{"sign", "-u", aliceKey().fingerprint, "--kind",
                                           "inline"};
        if (binary) {
            arguments.emplace_back("--binary");
        }
        const ProgramRun run = runClient(connector_, arguments, "large");
        EXPECT_EQ(run.exitStatus, 3);
        EXPECT_EQ(run.diagnostics,
                  "ondrik-gpg-client: OpenPGP output exceeds the connector's 64 MiB safety "
                  "limit.\nAn inline signature always comes armored, --binary or not, so it "
                  "holds at most about 47 MiB that does not compress; a detached signature "
                  "(-b) holds any input.\n");
        connector_.stop();
    }
}

TEST_F(ClientProgramTest, DecryptedDataGoesToANewPrivateFileAndNeverOverAnOldOne) {
    connector_.serve([](const std::string& request) {
        GPGConnectorResponse response = success();
        // Sends the input back as the decrypted data, so the output file can be compared with what
        // went in. The decoded request is a temporary that is gone after this statement, hence the
        // clone.
        response.data = decoded(request).data->clone();
        // Marks the message as unsigned, so that this run is about the output file and not about a
        // verdict.
        response.wasSigned = false;
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const TemporaryDirectory directory;
    const std::string output = directory / "plain.txt";
    // The s suffix makes a std::string of eight bytes with the NUL kept inside. From a plain
    // literal the text would end after "secret", and data cut short at a NUL would go unnoticed.
    const ProgramRun run = runClient(connector_, {"decrypt", "--output", output}, "secret\0x"s);
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    EXPECT_EQ(contentsOf(output), "secret\0x"s);
    // Compared for equality, so a permission bit for the group or for others would fail the test
    // as well.
    EXPECT_EQ(std::filesystem::status(output).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(connector_.stop().size(), 1U);

    // Same output path, but the file is there now. The connector has been stopped, and the client
    // must refuse with status 2 and leave the old content alone.
    const ProgramRun again = runClient(connector_, {"decrypt", "--output", output}, "other");
    EXPECT_EQ(again.exitStatus, 2);
    EXPECT_NE(again.diagnostics.find("already exists"), std::string::npos) << again.diagnostics;
    EXPECT_EQ(contentsOf(output), "secret\0x"s);
}

// Answers the prepare with a token and the located key, and a redemption with the changed key.
FakeReply lifecycleAnswer(const std::string& request) {
    // Answers by operation and not by counting calls, so a client that asks in a different order
    // still gets a fitting reply; the order is judged from the request lists in the tests.
    const GPGConnectorRequest received = decoded(request);
    GPGConnectorResponse response = success();
    if (received.knownOperation() == ConnectorOperation::prepareLifecycleMutation) {
        // Returned in full whatever form the request used. The client has to use this fingerprint
        // for the change itself.
        response.fingerprint = aliceKey().fingerprint;
        // The token that must come back in the redeeming request; the tests look for the same 72
        // characters.
        response.confirmationChallenge = std::string(72, 't');
        response.confirmationExpiresAt = ConnectorDate{800'000'000};
    } else if (received.knownOperation() == ConnectorOperation::changeExpiration) {
        response.keys = std::vector<GPGConnectorKey>{aliceKey()};
    } else {
        // Whatever else is asked fails. That includes the findKey and status requests of the run
        // without a terminal, which has to reach its end all the same.
        response.ok = false;
        response.error = "A lifecycle confirmation cannot authorize this operation";
    }
    return FakeReply{ReplyKind::response, encoded(response)};
}

TEST_F(ClientProgramTest, ALifecycleChangeIsPreparedThenRedeemedWithTheIssuedToken) {
    connector_.serve(lifecycleAnswer);
    // The key is named by a long key ID in small letters after 0x. The prepare passes it on as
    // typed, and the connector's answer supplies the fingerprint for the second request.
    const ProgramRun run =
        runClient(connector_, {"change-expiration", "0x89abcdef01234567", "--never", "--yes"});
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    EXPECT_NE(run.output.find("uid   [ultimate] Alice <alice@example.org>"), std::string::npos);
    const auto requests = connector_.stop();
    ASSERT_EQ(requests.size(), 2U);
    // Asks for permission and changes nothing: the operation to come is named in
    // confirmationOperation.
    EXPECT_EQ(requests[0], R"({"protocolVersion":2,"operation":"prepareLifecycleMutation",)"
                           R"("fingerprint":"0x89abcdef01234567",)"
                           R"("confirmationOperation":"changeExpiration"})");
    // Carries the issued token and no expiresAt field, which is how --never is told to the
    // connector.
    EXPECT_EQ(requests[1], R"({"protocolVersion":2,"operation":"changeExpiration",)"
                           R"("fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567",)"
                           R"("destructiveConfirmationToken":")" +
                               std::string(72, 't') + R"("})");
}

TEST_F(ClientProgramTest, WithoutATerminalToConfirmOnTheTokenIsBurntAndNothingChanges) {
    connector_.serve(lifecycleAnswer);
    // Without --yes the program has to ask, and runClient starts it in a session that has no
    // terminal. It must give up instead of taking silence for consent.
    const ProgramRun run =
        runClient(connector_, {"change-expiration", aliceKey().fingerprint, "--never"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_NE(run.diagnostics.find("no terminal"), std::string::npos) << run.diagnostics;
    const auto requests = connector_.stop();
    // The prepare, a look at the key and the request that uses up the token. changeExpiration is
    // not among them.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(decoded(requests[0]).operation, "prepareLifecycleMutation");
    EXPECT_EQ(decoded(requests[1]).operation, "findKey");
    // The token is spent on a status request, which changes no key, instead of being left open
    // until it expires.
    const GPGConnectorRequest burn = decoded(requests[2]);
    EXPECT_EQ(burn.operation, "status");
    EXPECT_EQ(burn.destructiveConfirmationToken, std::string(72, 't'));
}

// A keyring of faked records behind a connector that refuses the prepare with refusal, or
// prepares and makes the change when refusal is empty.
struct KeyChangeCase {
    const char* name;
    std::vector<std::string> arguments;
    // Goes to the program's standard input. Only certificate rows read it, and for one of them the
    // empty text is itself the case.
    std::string input;
    // Returned for a listing, whether or not the prepare is refused.
    std::vector<GPGConnectorKey> keyring;
    std::string refusal;
    // The whole of standard error; empty where the change goes through.
    std::string diagnostics;
    int exitStatus;
    // How far the client went: nowhere, to the keyring's listing, or to the prepared change.
    enum class Reached { nothing, keyring, change } reached;
};

FakeReply keyChangeAnswer(const KeyChangeCase& change, const std::string& request) {
    const GPGConnectorRequest received = decoded(request);
    GPGConnectorResponse response = success();
    if (received.knownOperation() == ConnectorOperation::listKeys) {
        // The listing succeeds even in the rows whose prepare is refused. The client can therefore
        // look up why no private key was found and explain it.
        response.keys = change.keyring;
    } else if (received.knownOperation() == ConnectorOperation::prepareLifecycleMutation &&
               !change.refusal.empty()) {
        response.ok = false;
        response.error = change.refusal;
        response.errorCode = "connector.error.key_not_found";
    } else if (received.knownOperation() == ConnectorOperation::prepareLifecycleMutation) {
        // A prepare that is granted: the client needs the fingerprint and the token to go on.
        response.fingerprint = aliceKey().fingerprint;
        response.confirmationChallenge = std::string(72, 't');
    } else {
        // The change itself ends up here and succeeds, so rows that expect exit status 0 need no
        // further setup.
        response.keys = std::vector<GPGConnectorKey>{aliceKey()};
    }
    return FakeReply{ReplyKind::response, encoded(response)};
}

// Replaces the whole list, so Alice's usual user ID has to be repeated where it is wanted.
GPGConnectorKey withUserIDs(std::vector<std::string> userIDs) {
    GPGConnectorKey key = aliceKey();
    key.userIDs = std::move(userIDs);
    return key;
}

// The same fingerprint without the private key. In the row with two keys of one long key ID it
// stands beside the others and must not be listed among the candidates, which are keys with a
// private key.
GPGConnectorKey publicOnly() {
    GPGConnectorKey key = aliceKey();
    key.hasSecretKey = false;
    return key;
}

// Another key whose fingerprint ends in the same long key ID as Alice's.
GPGConnectorKey aliceTwin() {
    GPGConnectorKey key = aliceKey();
    // Twenty-four digits and the sixteen of the key ID make forty, the length of Alice's
    // fingerprint.
    key.fingerprint = "FEDCBA987654321001234567" + key.keyID;
    return key;
}

// A function, because the messages are put together from the keys' fingerprints. The German test
// takes the first row through front(), so that row has to stay in first place and stay the one
// about a public key.
std::vector<KeyChangeCase> keyChangeCases() {
    const std::string alice = aliceKey().fingerprint;
    // One refusal text serves rows with different explanations, so what the client says must come
    // from the keyring it lists afterwards and not from this sentence.
    const std::string notLocated = "The system-GPG private key was not found unambiguously";
    // gpg puts a colon before the BEGIN line so that the certificate is not imported by accident.
    // The client must notice it before it contacts the connector, and ask the user to remove it
    // instead of doing so itself.
    const std::string gpgNote = "Use it to revoke this key in case of a compromise.\n"
                                "To avoid an accidental use of this file,\n"
                                "a colon has been inserted before the 5 dashes below.\n\n"
                                ":-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
                                "Comment: This is a revocation certificate\n\n"
                                "iHgEIBYKACAWIQQ=\n-----END PGP PUBLIC KEY BLOCK-----\n";
    return {
        {"public key only",
         {"change-expiration", alice, "--never", "--yes"},
         "",
         {publicOnly()},
         notLocated,
         "ondrik-gpg-client: Only the public key of " + alice +
             " is in the keyring, so its private key cannot be changed here; name a key whose "
             "private key you hold (list-keys marks it [secret]).\n",
         2,
         KeyChangeCase::Reached::change},
        {"two keys with one long key ID",
         {"change-passphrase", "0x89ABCDEF01234567", "--yes"},
         "",
         {aliceKey(), aliceTwin(), publicOnly()},
         notLocated,
         "ondrik-gpg-client: Several keys with a private key answer to 0x89ABCDEF01234567: " +
             alice + ", " + aliceTwin().fingerprint + "; name one by its full fingerprint.\n",
         2,
         KeyChangeCase::Reached::change},
        {"no such key",
         {"change-passphrase", alice, "--yes"},
         "",
         {},
         notLocated,
         "ondrik-gpg-client: No key in the keyring answers to " + alice +
             "; list-keys shows the keys there.\n",
         2,
         KeyChangeCase::Reached::change},
        {"a refusal the keyring does not explain is told by its code",
         {"change-passphrase", alice, "--yes"},
         "",
         {aliceKey()},
         notLocated,
         "ondrik-gpg-client: No single private key in the keyring answers to " + alice + ".\n",
         2,
         KeyChangeCase::Reached::change},
        {"a user ID the key has",
         {"add-user-id", alice, "--name", " Alice", "--email", "alice@example.org\n", "--yes"},
         "",
         {aliceKey()},
         "",
         "ondrik-gpg-client: " + alice +
             " already has the user ID \"Alice <alice@example.org>\"; there is nothing to add.\n",
         2,
         KeyChangeCase::Reached::keyring},
        {"a new user ID",
         {"add-user-id", alice, "--name", "Alice", "--email", "alice@example.com", "--yes"},
         "",
         {aliceKey()},
         "",
         "",
         0,
         KeyChangeCase::Reached::change},
        {"the only user ID",
         {"revoke-user-id", alice, "--user-id", "Alice <alice@example.org>", "--yes"},
         "",
         {aliceKey()},
         "",
         "ondrik-gpg-client: \"Alice <alice@example.org>\" is the only user ID of " + alice +
             " and a key keeps at least one; add another with add-user-id first.\n",
         2,
         KeyChangeCase::Reached::keyring},
        {"a user ID the key lacks",
         {"revoke-user-id", "89abcdef01234567", "--user-id", "Bob <bob@example.org>", "--yes"},
         "",
         {withUserIDs({"Alice <alice@example.org>", "Mallory \x1B[2K<m@example.org>"})},
         "",
         "ondrik-gpg-client: " + alice +
             " has no user ID \"Bob <bob@example.org>\"; its user IDs are \"Alice "
             "<alice@example.org>\", \"Mallory \\x1B[2K<m@example.org>\".\n",
         2,
         KeyChangeCase::Reached::keyring},
        {"one of two user IDs",
         {"revoke-user-id", alice, "--user-id", "Old <old@example.org>", "--yes"},
         "",
         {withUserIDs({"Alice <alice@example.org>", "Old <old@example.org>"})},
         "",
         "",
         0,
         KeyChangeCase::Reached::change},
        {"an empty certificate",
         {"apply-revocation-certificate", alice, "--yes"},
         "",
         {aliceKey()},
         "",
         "ondrik-gpg-client: Standard input is empty; it must hold the revocation "
         "certificate.\n",
         2,
         KeyChangeCase::Reached::nothing},
        {"a certificate over the limit",
         {"apply-revocation-certificate", alice, "-", "--yes"},
         std::string(1'048'577, 'x'),
         {aliceKey()},
         "",
         "ondrik-gpg-client: Standard input is larger than a revocation certificate may be: at "
         "most 1048576 bytes.\n",
         2,
         KeyChangeCase::Reached::nothing},
        {"gpg's certificate with its colon",
         {"apply-revocation-certificate", alice, "--yes"},
         gpgNote,
         {aliceKey()},
         "",
         "ondrik-gpg-client: Standard input still has gpg's colon in front of its \"-----BEGIN "
         "PGP PUBLIC KEY BLOCK-----\" line; remove the colon at the start of that line, as gpg's "
         "note in the file explains, and try again.\n",
         2,
         KeyChangeCase::Reached::nothing},
    };
}

TEST_F(ClientProgramTest, AKeyChangeThatCannotBeMadeIsExplainedWithWhatToDo) {
    // The vector is a temporary that the range-for keeps alive to the end of the loop, so the
    // reply function can hold its row by reference.
    for (const KeyChangeCase& change : keyChangeCases()) {
        SCOPED_TRACE(change.name);
        FakeConnector connector(endpointApplicationID(BundleInfo::main()));
        connector.bindAndPublish();
        // A row that should end before the first request gets no reply function, so a program that
        // asks something anyway is not helped along to a result.
        if (change.reached != KeyChangeCase::Reached::nothing) {
            connector.serve(
                [&change](const std::string& request) { return keyChangeAnswer(change, request); });
        }
        const ProgramRun run = runClient(connector, change.arguments, change.input);
        EXPECT_EQ(run.exitStatus, change.exitStatus) << run.diagnostics;
        EXPECT_EQ(run.diagnostics, change.diagnostics);
        std::vector<std::string> operations;
        for (const std::string& request : connector.stop()) {
            operations.push_back(decoded(request).operation);
        }
        const bool listed = std::ranges::find(operations, "listKeys") != operations.end();
        const bool prepared =
            std::ranges::find(operations, "prepareLifecycleMutation") != operations.end();
        // The further step counts: a refused prepare is followed by a listing, so both can be in
        // the list and still mean change. A listing without a prepare means that the client saw in
        // the keyring why the change is pointless and stopped there.
        EXPECT_EQ(change.reached, prepared ? KeyChangeCase::Reached::change
                                  : listed ? KeyChangeCase::Reached::keyring
                                           : KeyChangeCase::Reached::nothing);
    }
}

TEST_F(ClientProgramTest, AKeyringThatCannotBeListedLeavesTheRefusalAsItsCodeTellsIt) {
    // Gives the same refusal to the prepare and to the listing, so the client has no keyring to
    // reason from and must fall back on the message for the code.
    connector_.serve([](const std::string&) {
        GPGConnectorResponse response;
        response.protocolVersion = 2;
        response.error = "The system-GPG private key was not found unambiguously";
        response.errorCode = "connector.error.key_not_found";
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const ProgramRun run =
        runClient(connector_, {"change-passphrase", aliceKey().fingerprint, "--yes"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.diagnostics, "ondrik-gpg-client: No single private key in the keyring answers "
                               "to " +
                                   aliceKey().fingerprint + ".\n");
    const auto requests = connector_.stop();
    // The second request is the attempt to find the reason. Its failure must not take the place of
    // the first refusal in what the user reads.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(decoded(requests[1]).operation, "listKeys");
}

TEST_F(ClientProgramTest, GermanUsersReadGermanKeyChangeAdvice) {
    // Makes sure that this machine has a German locale. A locale set in this process does not
    // carry over to the child, which gets LANG and LANGUAGE through its environment instead.
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    std::vector<std::string> german{"LANG=de_DE.UTF-8", "LANGUAGE=de"};
    // runClient passes on nothing of the test's own environment. glibc looks for locales in
    // LOCPATH, so a path set for the tests has to be handed over explicitly.
    if (const char* localePath = std::getenv("LOCPATH")) {
        german.push_back("LOCPATH="s + localePath);
    }
    // A copy, because front() refers into a temporary vector that is gone after this statement.
    const KeyChangeCase change = keyChangeCases().front();
    connector_.serve(
        [&change](const std::string& request) { return keyChangeAnswer(change, request); });
    const ProgramRun run = runClient(connector_, change.arguments, "", german);
    EXPECT_EQ(run.exitStatus, 2);
    // The mark in the listing is translated too, so the advice has to name [geheim] and not
    // [secret].
    EXPECT_EQ(run.diagnostics, "ondrik-gpg-client: Von " + aliceKey().fingerprint +
                                   " ist nur der öffentliche Schlüssel im Schlüsselbund, daher "
                                   "lässt sich sein privater Schlüssel hier nicht ändern; nennen "
                                   "Sie einen Schlüssel, dessen privaten Schlüssel Sie besitzen "
                                   "(list-keys markiert ihn mit [geheim]).\n");
    connector_.stop();
}

// A connector that answers the request under test with response and a key lookup with key.
FakeReply answering(const std::string& request, const GPGConnectorResponse& response,
                    const std::optional<GPGConnectorKey>& key) {
    // Separates key lookups from the request under test, so one reply function is enough for
    // commands that make both.
    if (decoded(request).knownOperation() != ConnectorOperation::findKey) {
        return FakeReply{ReplyKind::response, encoded(response)};
    }
    GPGConnectorResponse found = success();
    // A key that is not in the keyring is a success with an empty list, not an error response.
    found.keys = key ? std::vector<GPGConnectorKey>{*key} : std::vector<GPGConnectorKey>{};
    return FakeReply{ReplyKind::response, encoded(found)};
}

// Takes the flag and the state separately because they need not agree: "validExpiredKey" comes
// with a flag of false, and the client accepts that signature all the same.
GPGConnectorResponse verdictResponse(bool valid, const char* state) {
    GPGConnectorResponse response = success();
    response.wasSigned = true;
    response.signatureValid = valid;
    response.signatureState = state;
    response.signerKeyID = aliceKey().fingerprint;
    // Zero is the start of 2001, which the client prints as 2001-01-01 00:00:00 UTC.
    response.signatureDate = ConnectorDate{0};
    // The content is there even under a bad verdict, so holding it back is left to the client.
    response.data = SecureBytes(std::string_view("Pay Mallory 1000 EUR.\n"));
    return response;
}

// The common end of the verdict lines, line break included. The row for an uncertified key cuts
// off that last character to go on with another sentence.
constexpr const char* aliceSigned = "signed by \"Alice <alice@example.org>\" "
                                    "(0123456789ABCDEF0123456789ABCDEF01234567), made "
                                    "2001-01-01 00:00:00 UTC.\n";

// Alice's usual 5 gives a plain good signature; with 1 the signature is still good, but the client
// adds advice to certify the key.
GPGConnectorKey signerWithValidity(int validity) {
    GPGConnectorKey key = aliceKey();
    key.validity = validity;
    return key;
}

constexpr const char* withheld = "ondrik-gpg-client: The content was not written because its "
                                 "signature is not valid; --write-invalid writes it anyway.\n";
// Has to stay the same text as the data in verdictResponse.
constexpr const char* content = "Pay Mallory 1000 EUR.\n";

// The six situations a signature can be in, for verify and decrypt: what is written, what is
// said and how the program exits.
TEST_F(ClientProgramTest, ContentIsWrittenOnlyUnderAValidSignatureAndTheExitStatusTellsTheVerdict) {
    // verify and decrypt say the same about a signer whose key is not there, but act differently:
    // verify holds the content back and exits with 1, while decrypt writes it and exits with 0.
    // The key to fetch is named by the last sixteen digits of the fingerprint.
    const std::string missing =
        "Signature NOT checked: signed by key 0123456789ABCDEF0123456789ABCDEF01234567, which is "
        "not in your keyring, made 2001-01-01 00:00:00 UTC. Fetch the key 89ABCDEF01234567 (gpg "
        "--recv-keys 89ABCDEF01234567, or from its owner) and import it: ondrik-gpg-client "
        "import FILE\n";
    const struct {
        const char* label;
        std::vector<std::string> arguments;
        bool valid;
        const char* state;
        // nullopt makes the lookup of the signer's key come back empty.
        std::optional<GPGConnectorKey> signer;
        // Follows the verdict and not whether something was written: with --write-invalid the
        // tampered content is written and the status is still 1.
        int exitStatus;
        std::string output;
        std::string diagnostics;
    } cases[] = {
        {"good",
         {"verify", "signed.asc"},
         true,
         "valid",
         aliceKey(),
         0,
         content,
         "Good signature: "s + aliceSigned},
        {"good, key not certified",
         {"verify", "signed.asc"},
         true,
         "valid",
         signerWithValidity(1),
         0,
         content,
         "Good signature from a key that nothing you trust certifies: "s +
             std::string(aliceSigned, std::strlen(aliceSigned) - 1) +
             " Check its fingerprint with its owner, then certify it: gpg --quick-sign-key "
             "0123456789ABCDEF0123456789ABCDEF01234567\n"},
        {"key expired since",
         {"decrypt", "message.asc"},
         false,
         "validExpiredKey",
         aliceKey(),
         0,
         content,
         "Good signature, by a key that has since expired: "s + aliceSigned},
        {"tampered",
         {"verify", "signed.asc"},
         false,
         "invalid",
         aliceKey(),
         1,
         "",
         "BAD signature, the content does not match it: "s + aliceSigned + withheld},
        {"tampered, asked for",
         {"verify", "--write-invalid", "signed.asc"},
         false,
         "invalid",
         aliceKey(),
         1,
         content,
         "BAD signature, the content does not match it: "s + aliceSigned},
        {"decrypted, revoked signer",
         {"decrypt", "message.asc"},
         false,
         "validRevokedKey",
         aliceKey(),
         1,
         "",
         "Signature NOT valid, the key has since been revoked: "s + aliceSigned + withheld},
        {"verified, signer missing",
         {"verify", "signed.asc"},
         false,
         "error",
         std::nullopt,
         1,
         "",
         missing + withheld},
        {"decrypted, signer missing",
         {"decrypt", "message.asc"},
         false,
         "error",
         std::nullopt,
         0,
         content,
         missing},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        FakeConnector connector(endpointApplicationID(BundleInfo::main()));
        connector.bindAndPublish();
        const GPGConnectorResponse response = verdictResponse(test.valid, test.state);
        connector.serve([&response, &test](const std::string& request) {
            return answering(request, response, test.signer);
        });
        const TemporaryDirectory files;
        // The table gives a bare file name as the last argument. The file is created in this row's
        // own directory, and the argument is replaced by its full path below. The verdict comes
        // from the fake connector, so a placeholder text is enough.
        std::ofstream(files / test.arguments.back()) << "message";
        auto arguments = test.arguments;
        arguments.back() = files / arguments.back();
        const ProgramRun run = runClient(connector, arguments);
        EXPECT_EQ(run.exitStatus, test.exitStatus);
        EXPECT_EQ(run.output, test.output);
        EXPECT_EQ(run.diagnostics, test.diagnostics);
        connector.stop();
    }
}

TEST_F(ClientProgramTest, ARecipientGnuPGRefusesIsExplained) {
    // The refusal says no more than that the key is unusable. The client has to look the recipient
    // up to find out why, and answering() returns the imported key for that lookup.
    GPGConnectorResponse refused;
    refused.protocolVersion = 2;
    refused.error = "Encryption failed: Unusable public key";
    refused.errorCode = "connector.error.key_unusable";
    refused.gnupgErrorCode = "GPG_ERR_UNUSABLE_PUBKEY";
    GPGConnectorKey imported = aliceKey();
    imported.hasSecretKey = false;
    imported.canEncrypt = true;
    // The key can encrypt, so its missing validity is left as the reason, and the advice is to
    // certify it.
    imported.validity = 0;
    connector_.serve(
        [&](const std::string& request) { return answering(request, refused, imported); });
    const ProgramRun run =
        runClient(connector_, {"encrypt", "--recipient", imported.fingerprint}, "plain");
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.diagnostics,
              "ondrik-gpg-client: Encryption failed: Unusable public key\n"
              "The key 0123456789ABCDEF0123456789ABCDEF01234567 is not valid in your keyring, so "
              "GnuPG does not encrypt to it. Check its fingerprint with its owner, then certify "
              "it with gpg --quick-sign-key 0123456789ABCDEF0123456789ABCDEF01234567 (or gpg "
              "--quick-lsign-key 0123456789ABCDEF0123456789ABCDEF01234567 for this computer "
              "only). Its state: ondrik-gpg-client find-key "
              "0123456789ABCDEF0123456789ABCDEF01234567\n");
    connector_.stop();
}

// As gpg: FILE.sig alone is checked against FILE, and the user is told so.
TEST_F(ClientProgramTest, ADetachedSignatureAloneIsCheckedAgainstTheFileItIsNamedAfter) {
    const TemporaryDirectory files;
    const std::string data = files / "report.txt";
    const std::string signature = data + ".sig";
    // The signature's body need not verify, as the connector is a fake; the client has to
    // recognise from the file that it is a detached signature.
    std::ofstream(signature)
        << "-----BEGIN PGP SIGNATURE-----\n\nxyz\n-----END PGP SIGNATURE-----\n";

    // report.txt does not exist yet and no reply has been set up. The client has to notice the gap
    // by itself and treat it as a usage error.
    const ProgramRun alone = runClient(connector_, {"verify", signature});
    EXPECT_EQ(alone.exitStatus, 2);
    EXPECT_EQ(alone.diagnostics, "ondrik-gpg-client: " + signature +
                                     " is a detached signature, and its signed data " + data +
                                     " was not found. Name it: verify --signature " + signature +
                                     " FILE\nTry 'ondrik-gpg-client --help'.\n");

    std::ofstream(data) << "quarterly figures\n";
    GPGConnectorResponse good = verdictResponse(true, "valid");
    // A detached signature carries no content of its own, so the data that verdictResponse puts in
    // is taken out again.
    good.data.reset();
    connector_.serve(
        [&good](const std::string& request) { return answering(request, good, aliceKey()); });
    const ProgramRun checked = runClient(connector_, {"verify", signature});
    EXPECT_EQ(checked.exitStatus, 0) << checked.diagnostics;
    EXPECT_EQ(checked.diagnostics, "ondrik-gpg-client: Checking the detached signature " +
                                       signature + " against " + data +
                                       ".\nGood signature: " + aliceSigned);
    const auto requests = connector_.stop();
    ASSERT_FALSE(requests.empty());
    // The verification comes first. The request list is checked for not being empty and not for an
    // exact length, because a lookup of the signer's key can follow.
    const GPGConnectorRequest verify = decoded(requests.front());
    EXPECT_EQ(verify.signatureKind, "detached");
    // What travels as data is the signed file, not the signature named on the command line.
    EXPECT_EQ(verify.data->view(), "quarterly figures\n");
}

TEST_F(ClientProgramTest, UsageErrorsTakeOneLineAndVersionAndHelpAnswer) {
    // This run and the one for --version come before serve(), so neither may depend on a reply.
    const ProgramRun usage = runClient(connector_, {"find-key"});
    EXPECT_EQ(usage.exitStatus, 2);
    EXPECT_EQ(usage.output, "");
    EXPECT_EQ(usage.diagnostics, "ondrik-gpg-client: find-key takes one KEY.\n"
                                 "Try 'ondrik-gpg-client --help'.\n");

    const ProgramRun version = runClient(connector_, {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_TRUE(version.output.starts_with("ondrik-gpg-client ")) << version.output;
    EXPECT_NE(version.output.find("(build "), std::string::npos) << version.output;
    EXPECT_NE(version.output.find("\nProtocol versions 1 to 2\n"), std::string::npos)
        << version.output;

    // Help asks the connector for its capabilities, so that it can mark the key changes that are
    // not granted.
    connector_.serve([](const std::string&) {
        GPGConnectorResponse status = success();
        status.capabilities = std::vector<std::string>{"status", "lifecycle-change-expiration"};
        return FakeReply{ReplyKind::response, encoded(status)};
    });
    const ProgramRun help = runClient(connector_, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // The match runs into the start of the next command, which shows that the granted one has no
    // mark under it.
    EXPECT_NE(help.output.find("  change-expiration KEY (--expires YYYY-MM-DD | --never)\n  add"),
              std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("  add-user-id KEY --name NAME --email EMAIL\n"
                               "      (not granted by the running connector)\n"),
              std::string::npos)
        << help.output;
    connector_.stop();
}

TEST_F(ClientProgramTest, GermanUsersReadGermanUsageErrorsVerdictsAndRefusals) {
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    std::vector<std::string> german{"LANG=de_DE.UTF-8", "LANGUAGE=de"};
    if (const char* localePath = std::getenv("LOCPATH")) {
        german.push_back("LOCPATH="s + localePath);
    }
    const ProgramRun usage = runClient(connector_, {"find-key"}, "", german);
    EXPECT_EQ(usage.exitStatus, 2);
    EXPECT_EQ(usage.diagnostics, "ondrik-gpg-client: find-key erwartet genau einen SCHLÜSSEL.\n"
                                 "Hilfe gibt „ondrik-gpg-client --help“.\n");

    // Not published, so the client takes the path for a connector that is not running.
    const FakeConnector absent(endpointApplicationID(BundleInfo::main()));
    const ProgramRun notRunning = runClient(absent, {"status"}, "", german);
    EXPECT_EQ(notRunning.exitStatus, 4);
    // Compared by its beginning, because the rest tells how to start the connector and depends on
    // whether this machine has the systemd unit.
    EXPECT_TRUE(notRunning.diagnostics.starts_with(
        "ondrik-gpg-client: Der GPG Connector läuft nicht (gesucht wurde " + endpointOf(absent) +
        "). Starten Sie ihn mit "))
        << notRunning.diagnostics;

    const GPGConnectorResponse tampered = verdictResponse(false, "invalid");
    connector_.serve([&tampered](const std::string& request) {
        return answering(request, tampered, aliceKey());
    });
    // No file is named, so the message is read from standard input.
    const ProgramRun verdict = runClient(connector_, {"verify"}, "message", german);
    EXPECT_EQ(verdict.exitStatus, 1);
    EXPECT_EQ(verdict.output, "");
    // Compared by its beginning, since the notice about withheld content can follow. Words and
    // quotation marks are German, while the date keeps its form.
    EXPECT_TRUE(verdict.diagnostics.starts_with(
        "UNGÜLTIGE Signatur, der Inhalt passt nicht zu ihr: signiert von „Alice "
        "<alice@example.org>“ (0123456789ABCDEF0123456789ABCDEF01234567), erstellt "
        "2001-01-01 00:00:00 UTC.\n"))
        << verdict.diagnostics;
    connector_.stop();

    FakeConnector refusing(endpointApplicationID(BundleInfo::main()));
    refusing.bindAndPublish();
    refusing.serve([](const std::string&) {
        GPGConnectorResponse response;
        response.protocolVersion = 2;
        response.error = "This lifecycle operation must be completed with GnuPG's own key "
                         "management (gpg --edit-key) or a desktop key manager";
        // "Missing plaintext" came with this same code further up, so the client needs more than
        // the code to arrive at the German sentence expected below.
        response.errorCode = "connector.error.invalid_request";
        return FakeReply{ReplyKind::response, encoded(response)};
    });
    const ProgramRun refusal =
        runClient(refusing, {"change-passphrase", aliceKey().fingerprint, "--yes"}, "", german);
    EXPECT_EQ(refusal.exitStatus, 2);
    EXPECT_EQ(refusal.diagnostics,
              "ondrik-gpg-client: Diese Schlüsseländerung nimmt der Connector nicht vor; nehmen "
              "Sie sie mit GnuPGs eigener Schlüsselverwaltung (gpg --edit-key) oder einer "
              "Schlüsselverwaltung Ihres Desktops vor\n");
    refusing.stop();
}

// Alice's address in other letter case, so an address lookup finds both keys while the whole user
// IDs differ. Without a secret key it drops out when a signer is sought. The escape sequence in
// the name shows whether candidates are printed with control characters made visible.
GPGConnectorKey impostorKey() {
    GPGConnectorKey key = aliceKey();
    key.fingerprint = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
    key.keyID = "FEDCBA9876543210";
    key.userIDs = {"Alice \x1B[1mImpostor <ALICE@example.org>"};
    key.hasSecretKey = false;
    return key;
}

// A keyring listing of keys; any other request is answered with an empty success.
FakeReply keyringAnswer(const std::string& request, const std::vector<GPGConnectorKey>& keys) {
    GPGConnectorResponse response = success();
    if (decoded(request).knownOperation() == ConnectorOperation::listKeys) {
        response.keys = keys;
    } else {
        // Gives commands such as encrypt a short result to write, so that they can end with
        // success.
        response.data = SecureBytes(std::string_view("-----BEGIN PGP MESSAGE-----\n"));
    }
    return FakeReply{ReplyKind::response, encoded(response)};
}

TEST_F(ClientProgramTest, AnAddressOrUserIDIsSentAsTheFingerprintOfTheOneKeyItSelects) {
    connector_.serve([](const std::string& request) {
        return keyringAnswer(request, {aliceKey(), impostorKey()});
    });
    // Names keys in three ways: a full fingerprint, a whole user ID, and an address in other
    // letter case. The address fits both keys, but a signer needs a secret key and just Alice's
    // has one, so the choice is clear.
    const ProgramRun run = runClient(connector_,
                                     {"encrypt", "-r", impostorKey().fingerprint, "-r",
                                      "Alice <alice@example.org>", "-u", "alice@EXAMPLE.org"},
                                     "plain");
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    const auto requests = connector_.stop();
    // One listing serves both lookups, and the encryption follows with fingerprints in place of
    // the names.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0], R"({"protocolVersion":2,"operation":"listKeys"})");
    const GPGConnectorRequest sent = decoded(requests[1]);
    EXPECT_EQ(sent.operation, "encrypt");
    // The recipients keep the order of the command line, even though the first was given as a
    // fingerprint and the second had to be looked up.
    EXPECT_EQ(sent.recipientFingerprints,
              (std::vector<std::string>{impostorKey().fingerprint, aliceKey().fingerprint}));
    EXPECT_EQ(sent.signerFingerprint, aliceKey().fingerprint);
}

TEST_F(ClientProgramTest, AKeyThatSelectsNoneOrSeveralIsRefusedBeforeTheRequest) {
    // What the user chooses from: fingerprint and user ID of each match, in the order of the
    // listing, with the escape character printed as \x1B.
    const std::string candidates = "  0123456789ABCDEF0123456789ABCDEF01234567  Alice "
                                   "<alice@example.org>\n"
                                   "  FEDCBA9876543210FEDCBA9876543210FEDCBA98  Alice "
                                   "\\x1B[1mImpostor <ALICE@example.org>\n";
    // An address in angle brackets is matched like a bare one, as the key change row shows. The
    // signer row names the impostor's user ID exactly and still fails, because that key has no
    // secret part; the message says so instead of claiming that there is no such key.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitStatus;
        std::string diagnostics;
    } cases[] = {
        {"find-key",
         {"find-key", "ALICE@example.org"},
         2,
         "ondrik-gpg-client: ALICE@example.org matches more than one key; name the one you mean "
         "by its fingerprint:\n" +
             candidates},
        {"key change",
         {"change-expiration", "<alice@example.org>", "--never", "--yes"},
         2,
         "ondrik-gpg-client: <alice@example.org> matches more than one key; name the one you "
         "mean by its fingerprint:\n" +
             candidates},
        {"export",
         {"export", "nobody@example.org"},
         2,
         "ondrik-gpg-client: No key in the keyring matches nobody@example.org.\n"},
        {"signer",
         {"sign", "--signer", "Alice \x1B[1mImpostor <ALICE@example.org>", "-"},
         2,
         "ondrik-gpg-client: No key with its secret key in the keyring matches Alice "
         "\\x1B[1mImpostor <ALICE@example.org>.\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector(endpointApplicationID(BundleInfo::main()));
        connector.bindAndPublish();
        connector.serve([](const std::string& request) {
            return keyringAnswer(request, {aliceKey(), impostorKey()});
        });
        const ProgramRun run = runClient(connector, test.arguments, "plain");
        EXPECT_EQ(run.exitStatus, test.exitStatus);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.diagnostics, test.diagnostics);
        // The listing is the whole conversation: after an unclear name no export, signature or
        // prepare may be sent.
        EXPECT_EQ(connector.stop(),
                  std::vector<std::string>{R"({"protocolVersion":2,"operation":"listKeys"})"});
    }
}

TEST_F(ClientProgramTest, AShortKeyIDIsAUsageError) {
    // Eight digits after 0x. No reply has been set up, so the refusal must come from the form of
    // the ID alone. The pointer to --help marks it as a usage error, unlike a name that matches no
    // key.
    const ProgramRun run = runClient(connector_, {"encrypt", "-r", "0x01234567"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.diagnostics,
              "ondrik-gpg-client: 0x01234567 is a short key ID, which more than one key can have; "
              "name the key by its long key ID or fingerprint.\n"
              "Try 'ondrik-gpg-client --help'.\n");
}

TEST_F(ClientProgramTest, GermanUsersReadGermanKeySelectionRefusals) {
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    std::vector<std::string> german{"LANG=de_DE.UTF-8", "LANGUAGE=de"};
    if (const char* localePath = std::getenv("LOCPATH")) {
        german.push_back("LOCPATH="s + localePath);
    }
    connector_.serve([](const std::string& request) {
        return keyringAnswer(request, {aliceKey(), impostorKey()});
    });
    const ProgramRun several = runClient(connector_, {"export", "alice@example.org"}, "", german);
    EXPECT_EQ(several.exitStatus, 2);
    // Compared up to the first digits of the first candidate, which shows that the list follows
    // the German sentence.
    EXPECT_TRUE(several.diagnostics.starts_with(
        "ondrik-gpg-client: alice@example.org passt zu mehr als einem Schlüssel; nennen Sie den "
        "gemeinten mit seinem Fingerabdruck:\n  0123456789ABCDEF"))
        << several.diagnostics;
    connector_.stop();

    // Without 0x, and after stop(): eight digits are enough for the client to see a short key ID,
    // and it needs no connector to say so.
    const ProgramRun shortID = runClient(connector_, {"find-key", "01234567"}, "", german);
    EXPECT_EQ(shortID.exitStatus, 2);
    EXPECT_TRUE(
        shortID.diagnostics.starts_with("ondrik-gpg-client: 01234567 ist eine kurze Schlüssel-ID"))
        << shortID.diagnostics;
}

} // namespace
} // namespace ondrik
