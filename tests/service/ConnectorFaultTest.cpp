/*
 * Breaks the connector's surroundings while it works and checks that it reports the fault clearly,
 * keeps serving or leaves nothing behind. Clients, agents and the connector itself are killed, gpg
 * is swapped by bind mounts, and directories are removed or made read-only. Most tests depend on
 * timing, so they first hold a request at a known point, usually a pinentry that does not answer,
 * and act only once that point is reached. Tests whose connector survives go on to send it further
 * requests or expect it to stop cleanly.
 */
#include "RunningConnector.h"
#include "lifecycle/GPGTemporaryHome.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondrik::testing {
namespace {

using nlohmann::json;

// Safety nets only.
constexpr auto lineLimit = std::chrono::seconds(60);
// The waits end as soon as their condition holds, so these limits cost time only when something
// hangs.
constexpr auto conditionLimit = std::chrono::seconds(60);
constexpr auto pollInterval = std::chrono::milliseconds(20);
constexpr const char* passphrase = "fault test passphrase";
// Enough imports in a row that a proof is likely to be running whenever the test looks for one.
constexpr int importRepeats = 200;
// The answer to a status request; a sign request names the executable instead, as
// expectGnuPGUnavailable shows.
constexpr const char* unavailable = "GPGME or GnuPG is unavailable. Install GnuPG and GPGME first.";

// Builds one complete sign request as a line of JSON. The data goes in as base64, and the detached
// kind keeps the reply to the signature alone.
std::string signRequest(const std::string& fingerprint) {
    return json{{"protocolVersion", 2},
                {"operation", "sign"},
                {"data", base64("sign me")},
                {"signerFingerprint", fingerprint},
                {"signatureKind", "detached"}}
        .dump();
}

// Polls the condition every 20 ms for up to 60 seconds, about 3000 times at most. The condition is
// tested before the clock, so one that already holds returns at once and one that turns true
// during the last sleep still counts. It may run many times and must bear that.
template <class Condition> bool becomesTrue(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + conditionLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

// If no line comes in time, an empty one is parsed instead, so the caller's check on the reply
// fails without an exception from the optional.
json firstReplyOf(ChildProcess& client) {
    return replyOfLine(client.readLine(lineLimit).value_or(""));
}

class ConnectorFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
    }

    // The next request is inside the connector, waiting for a passphrase nobody gives yet.
    bool heldAtPrompt() {
        // Waits for one prompt more than earlier calls have accounted for: the first call needs a
        // count above 0, the second above 1. Each prompt a test causes while holding requests
        // therefore needs its own call, or a later one would be satisfied by an old prompt.
        const int before = prompts_++;
        return becomesTrue([&] { return home_.pinentryPromptCount() > before; });
    }

    GnuPGTestHome home_;
    int prompts_ = 0;
};

TEST_F(ConnectorFaultTest, AClientKilledInsideARequestLeavesTheConnectorServingTheNext) {
    const std::string fingerprint =
        home_.generateKey("Kim <kim@example.org>", KeyType::ed25519, passphrase);
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const std::string sign = signRequest(fingerprint);

    // Half a frame: part of its length, or its length and part of the request.
    for (const std::size_t sent : {std::size_t{2}, 4 + sign.size() / 2}) {
        auto client = connector.client({"partial", sign, std::to_string(sent)});
        // The client reports once the bytes are out; killing it before that line could leave
        // nothing sent at all.
        ASSERT_EQ(client.readLine(lineLimit), "sent") << sent;
        client.signal(SIGKILL);
        client.wait();
    }
    // A whole request, killed while GnuPG waits for the passphrase.
    home_.setPinentryHolds();
    {
        auto client = connector.client({"call", sign});
        // Only now is the request known to have reached gpg; a kill before this would just repeat
        // the half-frame cases.
        ASSERT_TRUE(heldAtPrompt());
        client.signal(SIGKILL);
        client.wait();
    }
    // Set before the next call, which uses the same guarded key and would otherwise be held at its
    // prompt as well.
    home_.setPinentryAnswer(passphrase);

    EXPECT_TRUE(replyOk(connector.call(sign)));
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

TEST_F(ConnectorFaultTest, AnAgentKilledDuringASignatureIsAClearErrorAndTheNextOneWorks) {
    const std::string fingerprint =
        home_.generateKey("Aga <aga@example.org>", KeyType::ed25519, passphrase);
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const std::string sign = signRequest(fingerprint);

    home_.setPinentryHolds();
    auto client = connector.client({"call", sign});
    ASSERT_TRUE(heldAtPrompt());
    const pid_t agent = home_.agentProcessID();
    // Also guards the kill below: process ID 0 would signal the test's own process group, and -1
    // every process it may signal, which as root is nearly all of them.
    ASSERT_GT(agent, 0);
    ::kill(agent, SIGKILL);
    // The client was not touched, so it must receive a proper reply that names the lost agent, not
    // a broken connection.
    EXPECT_EQ(replyError(firstReplyOf(client)),
              "Signing failed: the connection to gpg-agent ended (End of file)");

    // The connector's gpg starts the account's agent again.
    home_.setPinentryAnswer(passphrase);
    EXPECT_TRUE(replyOk(connector.call(sign)));
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

// Stand-ins for /usr/bin/gpg: nothing at all, and things that never answer.
class GnuPGStandIns {
public:
    GnuPGStandIns() {
        ::chmod(directory_.path().c_str(), 0755);
        std::ofstream(missing()).flush();
        std::ofstream(hangingScript()) << "#!/bin/sh\nexec sleep 3600\n";
        ::chmod(hangingScript().c_str(), 0755);
    }
    // An empty file and not an absent one, because a bind mount needs an existing file to put over
    // /usr/bin/gpg.
    std::string missing() const { return directory_ / "empty"; }
    std::string hangingScript() const { return directory_ / "script"; }
    static std::string hangingProgram() { return ONDRIK_HANGING_PROGRAM; }
    static std::string otherVersion() { return ONDRIK_OTHER_GNUPG_PROGRAM; }
    // The real gpg as another file, as a package update leaves it.
    std::string reinstalled() const {
        const auto copy = directory_ / "gpg";
        std::filesystem::copy_file("/usr/bin/gpg", copy,
                                   std::filesystem::copy_options::overwrite_existing);
        return copy;
    }

private:
    TemporaryDirectory directory_;
};

// Asks for the status and for a signature, since the two report the same fault in different words
// and both must notice it.
void expectGnuPGUnavailable(const RunningConnector& connector, const std::string& fingerprint,
                            const std::string& standIn) {
    EXPECT_EQ(replyError(connector.call(statusRequest)), unavailable) << standIn;
    EXPECT_EQ(replyError(connector.call(signRequest(fingerprint))),
              "The GnuPG executable is unavailable.")
        << standIn;
}

TEST_F(ConnectorFaultTest, AGnuPGMissingOrHangingFromTheStartMakesGnuPGUnavailable) {
    const std::string fingerprint = home_.generateKey("Gus <gus@example.org>");
    const GnuPGStandIns standIns;
    for (const std::string& standIn :
         {standIns.missing(), standIns.hangingScript(), GnuPGStandIns::hangingProgram()}) {
        ConnectorSurroundings standInForGnuPG;
        // Mounted before the connector starts, so it never sees a working gpg. It must publish its
        // endpoint all the same, or clients could not be told what is wrong.
        standInForGnuPG.binds = {{standIn, "/usr/bin/gpg"}};
        RunningConnector connector(home_, standInForGnuPG);
        ASSERT_TRUE(connector.published()) << standIn;
        expectGnuPGUnavailable(connector, fingerprint, standIn);
        expectStopsCleanly(connector);
    }
}

TEST_F(ConnectorFaultTest, AGnuPGReplacedByNothingOrAScriptLaterIsRefusedAtOnce) {
    const std::string fingerprint = home_.generateKey("Liv <liv@example.org>");
    const GnuPGStandIns standIns;
    for (const std::string& standIn : {standIns.missing(), standIns.hangingScript()}) {
        RunningConnector connector(home_);
        ASSERT_TRUE(connector.published()) << standIn;
        // A successful signature first, so the connector has already accepted the real gpg when it
        // is replaced; what follows tests that it does not rely on that earlier result.
        ASSERT_TRUE(replyOk(connector.call(signRequest(fingerprint))));
        ASSERT_TRUE(connector.bindInside(standIn, "/usr/bin/gpg")) << standIn;
        expectGnuPGUnavailable(connector, fingerprint, standIn);
        expectStopsCleanly(connector);
    }
}

// One connector goes through four states of gpg without a restart: the installed one, one
// reporting another version, a script that hangs, and a fresh copy of the installed one. The
// status must follow each change, and signing must work again at the end.
TEST_F(ConnectorFaultTest, AGnuPGReplacedBetweenRequestsIsProbedAgainBeforeItIsUsed) {
    const std::string fingerprint = home_.generateKey("Rea <rea@example.org>");
    const GnuPGStandIns standIns;
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const std::string installed = expectAnswersStatus(connector).value("gpgVersion", "");
    ASSERT_TRUE(replyOk(connector.call(signRequest(fingerprint))));

    ASSERT_TRUE(connector.bindInside(GnuPGStandIns::otherVersion(), "/usr/bin/gpg"));
    EXPECT_EQ(expectAnswersStatus(connector).value("gpgVersion", ""), "2.9.99");
    EXPECT_FALSE(replyOk(connector.call(signRequest(fingerprint))));

    ASSERT_TRUE(connector.bindInside(standIns.hangingScript(), "/usr/bin/gpg"));
    expectGnuPGUnavailable(connector, fingerprint, standIns.hangingScript());

    ASSERT_TRUE(connector.bindInside(standIns.reinstalled(), "/usr/bin/gpg"));
    // Compared with the version noted at the start, so the test does not depend on which GnuPG is
    // installed.
    EXPECT_EQ(expectAnswersStatus(connector).value("gpgVersion", ""), installed);
    EXPECT_TRUE(replyOk(connector.call(signRequest(fingerprint))));
    expectStopsCleanly(connector);
}

TEST_F(ConnectorFaultTest, AStopEndsARunningEncryptionAndAnswersIt) {
    const std::string fingerprint =
        home_.generateKey("Hal <hal@example.org>", KeyType::ed25519, passphrase);
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    // A signed encryption: its gpg runs until the passphrase comes, which it never does.
    home_.setPinentryHolds();
    auto running = connector.client({"call", json{{"protocolVersion", 2},
                                                  {"operation", "encrypt"},
                                                  {"data", base64("stopped midway")},
                                                  {"recipientFingerprints", {fingerprint}},
                                                  {"signerFingerprint", fingerprint}}
                                                 .dump()});
    ASSERT_TRUE(heldAtPrompt());

    // The stop is requested while gpg still waits for its passphrase, so a connector that waited
    // for running requests to finish by themselves would hang here.
    expectStopsCleanly(connector);
    // The client is read after the connector has stopped: its reply must have been sent on the way
    // out, not lost with the connection.
    const ChildProcess::Finished finished = running.wait();
    const json reply = replyOfLine(finished.output);
    ASSERT_TRUE(reply.is_object()) << finished.output;
    EXPECT_EQ(reply.value("errorCode", ""), "connector.error.connector_stopping") << reply.dump();
    EXPECT_NE(replyError(reply).find("is stopping"), std::string::npos) << reply.dump();
}

TEST_F(ConnectorFaultTest, AClientWhoseConnectorIsKilledInsideACallIsToldItStoppedAndHowToCheck) {
    const std::string fingerprint =
        home_.generateKey("Kay <kay@example.org>", KeyType::ed25519, passphrase);
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const TemporaryDirectory files;
    const std::string note = files / "note.txt";
    std::ofstream(note) << "a note";
    home_.setPinentryHolds();
    // The command-line client is run here because the advice under test is text for a user, not a
    // field in a reply.
    ChildProcess client({ONDRIK_CLIENT_PROGRAM, "sign", "--signer", fingerprint, note},
                        connector.commandLineOptions());
    ASSERT_TRUE(heldAtPrompt());

    // SIGKILL gives the connector no chance to answer, so whatever the client says it has to work
    // out from the broken connection. For the same reason no clean stop is expected at the end.
    ASSERT_EQ(::kill(connector.pid(), SIGKILL), 0);
    const ChildProcess::Finished said = client.wait();
    EXPECT_NE(said.output.find("The GPG Connector stopped during the call"), std::string::npos)
        << said.output;
    EXPECT_NE(said.output.find("ondrik-gpg-client list-keys"), std::string::npos) << said.output;
}

// Lists the names of temporary GnuPG homes by their prefix. With the error code, a directory that
// cannot be opened gives an empty list and no exception, so an empty result alone does not prove
// that the directory was there.
std::vector<std::string> temporaryHomesIn(const std::filesystem::path& tmp) {
    std::vector<std::string> homes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, error)) {
        if (entry.path().filename().string().starts_with("odgpg.")) {
            homes.push_back(entry.path().filename().string());
        }
    }
    return homes;
}

// A home counts as in use while its lock file exists. One that disappears between the listing and
// this check simply counts as unused, which happens often while proofs come and go.
bool anyHomeInUse(const std::filesystem::path& tmp) {
    const std::vector<std::string> homes = temporaryHomesIn(tmp);
    return std::any_of(homes.begin(), homes.end(), [&tmp](const std::string& home) {
        std::error_code error;
        return std::filesystem::exists(tmp / home / GPGTemporaryHome::lockFileName, error);
    });
}

TEST_F(ConnectorFaultTest, AConnectorKilledWhileProvingAnImportLeavesNothingToTheNext) {
    const std::string fingerprint = home_.generateKey("Kit <kit@example.org>");
    RunningConnector killed(home_);
    ASSERT_TRUE(killed.published());
    const std::string importKey = json{{"protocolVersion", 2},
                                       {"operation", "importPublicKey"},
                                       {"data", base64(home_.exportPublicKey(fingerprint))}}
                                      .dump();
    // Imports one after another, so the proof in its temporary home comes again and again.
    std::vector<std::string> imports(importRepeats, importKey);
    // The client's arguments become \"call\" followed by the same request 200 times.
    imports.insert(imports.begin(), "call");
    auto client = killed.client(imports);
    // A proof takes milliseconds: the connector is held still, and killed only while it holds a
    // temporary home in use (its lock file there), so the kill never falls between two proofs.
    ASSERT_TRUE(becomesTrue([&] {
        // Looks first and stops second, so the connector is not halted on every poll. If it cannot
        // be signalled, this try counts as failed.
        if (!anyHomeInUse(killed.temporaryDirectory()) || ::kill(killed.pid(), SIGSTOP) != 0) {
            return false;
        }
        // The proof may have ended between the look and the stop. Now that the connector stands
        // still, a second look is reliable; if the home is gone, the connector is let go on and
        // the next poll tries again.
        if (!anyHomeInUse(killed.temporaryDirectory())) {
            ::kill(killed.pid(), SIGCONT);
            return false;
        }
        // The connector stays stopped from here on, so the lock file seen above is still there
        // when it is killed.
        return true;
    })) << ::testing::PrintToString(killed.startedProcesses());
    // SIGKILL ends a stopped process too, so no SIGCONT is needed, and the connector gets no
    // moment in which to clean up.
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    client.wait();
    ASSERT_TRUE(becomesTrue([&] { return !killed.running(); }));
    // Makes sure something was left behind; otherwise the checks on the next connector would pass
    // without it having cleaned anything.
    ASSERT_FALSE(temporaryHomesIn(killed.temporaryDirectory()).empty());
    const std::string killedSocket = killed.socketPath();

    // Built from the killed one so that it meets what that one left, which is why the leftovers
    // are looked for under the killed connector's paths.
    RunningConnector next(home_, killed);
    ASSERT_TRUE(next.published());
    // Compared with an empty list and not just tested for emptiness, so a failure prints the names
    // that remain.
    EXPECT_EQ(temporaryHomesIn(killed.temporaryDirectory()), std::vector<std::string>());
    // symlink_status looks at the path itself, so even a link pointing nowhere would count as left
    // over.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(killedSocket)));
    // Processes take a moment to end after the new connector is published, so this is polled where
    // the files are checked at once.
    EXPECT_TRUE(becomesTrue([&] { return killed.startedProcesses().empty(); }))
        << ::testing::PrintToString(killed.startedProcesses());
    expectAnswersStatus(next);
    expectStopsCleanly(next);
}

TEST_F(ConnectorFaultTest, WithoutAWritableTmpWhatNeedsATemporaryHomeSaysWhy) {
    const std::string fingerprint = home_.generateKey("Ron <ron@example.org>");
    ConnectorSurroundings readOnlyTmp;
    readOnlyTmp.readOnlyTmp = true;
    RunningConnector connector(home_, readOnlyTmp);
    ASSERT_TRUE(connector.published());

    // The first of two steps: preparing returns a challenge, and the revocation itself must bring
    // it back as a token. Preparing works without a temporary home, so it has to succeed even
    // here.
    json revoke{{"protocolVersion", 2},
                {"operation", "prepareLifecycleMutation"},
                {"confirmationOperation", "applyRevocationCertificate"},
                {"fingerprint", fingerprint},
                {"data", base64(home_.revocationCertificate(fingerprint))}};
    const json prepared = connector.call(revoke.dump());
    ASSERT_TRUE(replyOk(prepared)) << prepared.dump();
    // The same object is turned into the second request, so fingerprint and certificate stay
    // exactly those that were confirmed; only the operation changes and the token is added.
    revoke["operation"] = "applyRevocationCertificate";
    revoke.erase("confirmationOperation");
    revoke["destructiveConfirmationToken"] = prepared["confirmationChallenge"];
    const json importKey{{"protocolVersion", 2},
                         {"operation", "importPublicKey"},
                         {"data", base64(home_.exportPublicKey(fingerprint))}};
    // Both operations need a temporary home and must give the system's reason. Error 30 is EROFS
    // on Linux, which the read-only mount causes.
    for (const json& request : {importKey, revoke}) {
        EXPECT_EQ(replyError(connector.call(request.dump())),
                  "The temporary GnuPG home could not be created (errno 30: Read-only file "
                  "system).")
            << request["operation"];
    }
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

TEST_F(ConnectorFaultTest, AnEndpointDirectoryRemovedWhileRunningLeavesConnectionsServed) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    // Sends one request, pauses until it is signalled, then sends another on the connection it
    // already holds.
    auto client = connector.client({"call", statusRequest, "pause", statusRequest});
    EXPECT_TRUE(replyOk(firstReplyOf(client)));
    ASSERT_EQ(client.readLine(lineLimit), "paused");

    // Done while the client is paused, so the second request is certain to come after the
    // directory is gone. An open socket connection does not need its path any more.
    std::filesystem::remove_all(connector.container());
    client.signal(SIGUSR1);
    const auto rest = client.wait();
    EXPECT_EQ(rest.exitStatus, 0) << rest.output;
    // Only the first line after the pause is the reply, so the output is cut at the line break
    // before it is parsed.
    EXPECT_TRUE(replyOk(replyOfLine(rest.output.substr(0, rest.output.find('\n')))));
    EXPECT_TRUE(connector.running());
    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
