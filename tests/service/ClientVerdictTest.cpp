/*
 * Checks what the command-line client tells its user, in English and in German, when it verifies,
 * decrypts or signs through a running connector. The verdict tests use two GnuPG homes: others_
 * makes the messages, home_ is the keyring the connector judges them by, and the difference
 * between the two produces the situations. SetUp prepares keys and messages in a fixed order,
 * situations() pairs them with the expected words, and expectVerdicts() runs them one by one. The
 * prompt tests stand apart from that fixture and build a fresh home and connector for each case,
 * varying the session environment the connector starts with.
 */
#include "RunningConnector.h"
#include "support/GermanLocale.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondrik::testing {
namespace {

constexpr const char* message = "pay 10 euros\n";

// One row of the verdict table: the client command and the file it is given, then what must come
// out. The texts are compared as prefixes or substrings, so they can stop before key IDs and dates
// that differ from run to run.
struct Situation {
    const char* name;
    const char* command;
    std::string file;
    // The verdict line's start, in English and in German.
    const char* english;
    const char* german;
    // Whether the message text itself must appear in the client's output, checked in both
    // directions: missing text fails a row with true, leaked text fails a row with false.
    bool written;
    int exitStatus;
    // Said later on the same line, in English and in German.
    const char* englishDetail = "";
    const char* germanDetail = "";
};

// What a newcomer meets: messages signed by the user's own key, by a key nothing certifies, by
// keys that expired or were revoked after they signed, by a key the keyring lacks, and one
// changed after signing; the real client asks the real connector, which asks gpg.
class ClientVerdictTest : public ::testing::Test {
protected:
    // The order matters: signatures are made first, while all keys are still good, then the public
    // keys go to home_, then the revocation, and last comes the wait for the expiry. A fatal
    // failure in here keeps the test body from running.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
        own_ = home_.generateKey("Owen <owen@example.org>");
        const std::string uncertified = others_.generateKey("Una <una@example.org>");
        const std::string revoked = others_.generateKey("Rex <rex@example.org>");
        const std::string missing = others_.generateKey("Mia <mia@example.org>");
        // Made after the other keys because its two seconds start now: gpg does not sign with an
        // expired key, so its message has to be signed before they are over.
        const std::string expiring =
            others_.generateExpiringKey("Eli <eli@example.org>", std::chrono::seconds(2));
        // others_ needs the public half of the own key to encrypt a message to it further down.
        ASSERT_EQ(others_.gpg({"--import"}, home_.exportPublicKey(own_)).status, 0);

        // All five are signed before any key expires or is revoked, so the later verdicts come
        // from the key's state at verification and not from a signature made too late.
        clearSigned_ = {{"own", clearSign(home_, own_)},
                        {"uncertified", clearSign(others_, uncertified)},
                        {"expiring", clearSign(others_, expiring)},
                        {"revoked", clearSign(others_, revoked)},
                        {"missing", clearSign(others_, missing)}};
        // Encrypted to the own key, so home_ can decrypt it, but signed by a key home_ never gets.
        // The trust model is set to always because others_ has no reason to trust the imported
        // recipient key, and gpg would otherwise refuse to encrypt to it without asking.
        const auto encrypted =
            others_.gpg({"--armor", "--trust-model", "always", "--local-user", missing + "!",
                         "--sign", "--encrypt", "--recipient", own_},
                        message);
        ASSERT_EQ(encrypted.status, 0) << encrypted.err;
        encryptedByMissing_ = encrypted.out;
        // Armored and signed but not encrypted: decrypt accepts such a message too, and it must
        // not be taken for one that decryption has proved whole.
        const auto signedInline =
            others_.gpg({"--armor", "--local-user", missing + "!", "--sign"}, message);
        ASSERT_EQ(signedInline.status, 0) << signedInline.err;
        signedByMissing_ = signedInline.out;

        // The key called missing is left out on purpose; importing it here would turn its three
        // situations into ordinary signatures by an uncertified key.
        for (const std::string& key : {uncertified, revoked, expiring}) {
            ASSERT_EQ(home_.gpg({"--import"}, others_.exportPublicKey(key)).status, 0);
        }
        // Comes after the import of the public key, since gpg can apply a revocation only to a key
        // it already has. The text given here is the one the verdict line must quote.
        ASSERT_EQ(home_
                      .gpg({"--import"},
                           others_.supersedingRevocationCertificate(revoked, "Moved to Rex2"))
                      .status,
                  0);
        // The expiring key ends two seconds after it was made.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }

    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so works only
    // in functions returning void.
    static std::string clearSign(const GnuPGTestHome& home, const std::string& key) {
        const auto made = home.gpg({"--clear-sign", "--local-user", key + "!"}, message);
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out;
    }

    // Builds the table anew on each call from the messages made in SetUp; each row holds its own
    // copy of the file, so nothing a run does to one carries over.
    std::vector<Situation> situations() const {
        std::string tampered = clearSigned_.at("own");
        // Turns \"pay 10 euros\" into \"pay 99 euros\" inside the signed text. The length and the
        // signature block stay as they were, so the message still parses and fails on its content
        // alone.
        tampered.replace(tampered.find("10"), 2, "99");
        return {
            {"good", "verify", clearSigned_.at("own"), "Good signature: signed by \"Owen",
             "Gültige Signatur: signiert von „Owen", true, 0},
            {"not certified", "verify", clearSigned_.at("uncertified"),
             "Good signature from a key that nothing you trust certifies: signed by \"Una",
             "Gültige Signatur von einem Schlüssel, den nichts, dem Sie vertrauen, beglaubigt: "
             "signiert von „Una",
             true, 0},
            {"expired since", "verify", clearSigned_.at("expiring"),
             "Good signature, by a key that has since expired: signed by \"Eli",
             "Gültige Signatur, von einem inzwischen verfallenen Schlüssel: signiert von „Eli",
             true, 0},
            {"revoked since", "verify", clearSigned_.at("revoked"),
             "Signature NOT valid, the key has since been revoked: signed by \"Rex",
             "Signatur NICHT gültig, der Schlüssel ist inzwischen widerrufen: signiert von „Rex",
             false, 1, "Its revocation says: the key is superseded (\"Moved to Rex2\").",
             "Sein Widerruf sagt: der Schlüssel ist ersetzt („Moved to Rex2“)."},
            {"missing key", "verify", clearSigned_.at("missing"),
             "Signature NOT checked: signed by key", "Signatur NICHT geprüft: signiert von", false,
             1},
            {"missing key, decrypted", "decrypt", encryptedByMissing_,
             "Signature NOT checked: signed by key", "Signatur NICHT geprüft: signiert von", true,
             0},
            {"tampered", "verify", tampered,
             "BAD signature, the content does not match it: signed by \"Owen",
             "UNGÜLTIGE Signatur, der Inhalt passt nicht zu ihr: signiert von „Owen", false, 1},
            // Only decryption proves a message whole; a message that is only signed is judged
            // as verify judges it.
            {"missing key, only signed, decrypted", "decrypt", signedByMissing_,
             "Signature NOT checked: signed by key", "Signatur NICHT geprüft: signiert von", false,
             1},
            {"tampered, only signed, decrypted", "decrypt", tampered,
             "BAD signature, the content does not match it: signed by \"Owen",
             "UNGÜLTIGE Signatur, der Inhalt passt nicht zu ihr: signiert von „Owen", false, 1},
        };
    }

    // Writes each situation to the same path, truncating the one before, and runs the real client
    // on it. The verdict must be the very first thing in the output, ahead of any message text.
    void expectVerdicts(const RunningConnector& connector, bool german) const {
        const TemporaryDirectory files;
        for (const Situation& situation : situations()) {
            SCOPED_TRACE(situation.name);
            const std::string path = files / "message.asc";
            std::ofstream(path, std::ios::binary | std::ios::trunc) << situation.file;
            const ChildProcess::Finished finished =
                connector.runCommandLine({situation.command, path}, german);
            EXPECT_EQ(finished.exitStatus, situation.exitStatus) << finished.output;
            const std::string verdict = german ? situation.german : situation.english;
            EXPECT_TRUE(finished.output.starts_with(verdict)) << finished.output;
            const std::string detail = german ? situation.germanDetail : situation.englishDetail;
            // Cuts the output at the first line break, so the detail has to stand on the verdict
            // line and not somewhere below it.
            EXPECT_NE(finished.output.substr(0, finished.output.find('\n')).find(detail),
                      std::string::npos)
                << finished.output;
            // Compares two truths: whether the message was found and whether it should have been.
            // For the good signature both are true; for the revoked key both must be false.
            EXPECT_EQ(finished.output.find(message) != std::string::npos, situation.written)
                << finished.output;
        }
    }

    GnuPGTestHome home_;
    GnuPGTestHome others_;
    std::string own_;
    std::map<std::string, std::string> clearSigned_;
    std::string encryptedByMissing_;
    std::string signedByMissing_;
};

TEST_F(ClientVerdictTest, EachSituationGetsOneTruthfulLineAndItsExitStatus) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    expectVerdicts(connector, false);
    // Created after the English round, and checked for use before the German one, since a system
    // without that locale could not show the German texts. The same connector serves both rounds,
    // so the language is the client's matter.
    const GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    expectVerdicts(connector, true);
    expectStopsCleanly(connector);
}

// Where a passphrase prompt cannot be shown, the user learns why, in their language, rather
// than GnuPG's "Operation cancelled" or "No pinentry": without a display there is no desktop
// session; on a Wayland one, the pinentry could not open there.
TEST(ClientPromptTest, APassphraseThatCannotBeAskedForIsSaidSoInBothLanguages) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    // Each case gives the environment the connector starts with and the pieces of text the client
    // must print. They are searched one by one, so their order and the words between them are
    // free.
    const struct {
        const char* name;
        std::vector<std::string> session;
        std::vector<std::string> english;
        std::vector<std::string> german;
    } cases[] = {
        {"no desktop session",
         {},
         {"no passphrase prompt is possible without a desktop session"},
         {"ohne Desktop-Sitzung ist keine Passphrasen-Abfrage möglich"}},
        {"a pinentry that cannot open on Wayland",
         {"WAYLAND_DISPLAY=wayland-7", "XDG_SESSION_TYPE=wayland"},
         {"scripted-pinentry.sh could not show a prompt on this Wayland desktop session",
          "Install pinentry-gnome3 or pinentry-qt"},
         {"scripted-pinentry.sh konnte auf dieser Wayland-Desktop-Sitzung keine Abfrage zeigen",
          "Installieren Sie pinentry-gnome3 oder pinentry-qt"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        GnuPGTestHome home;
        // The key carries a passphrase, so signing with it has to go through the pinentry that
        // cannot open.
        const std::string guarded =
            home.generateKey("Gus <gus@example.org>", KeyType::ed25519, "guarded");
        home.setPinentryCannotOpen();
        ConnectorSurroundings surroundings;
        surroundings.environment = test.session;
        RunningConnector connector(home, surroundings);
        ASSERT_TRUE(connector.published());
        const TemporaryDirectory files;
        const std::string path = files / "note.txt";
        std::ofstream(path) << message;
        for (const bool german : {false, true}) {
            // The locale exists only in the German pass and is gone at the end of it, so the next
            // case starts in English again. It is built in place inside the optional, which needs
            // no copy or move.
            const std::optional<GermanLocale> locale =
                german ? std::optional<GermanLocale>(std::in_place) : std::nullopt;
            ASSERT_TRUE(!locale || locale->usable());
            const ChildProcess::Finished said =
                connector.runCommandLine({"sign", "--signer", guarded, path}, german);
            // Not the 1 that the verdict tests expect for a signature that does not hold: here the
            // request itself could not be carried out.
            EXPECT_EQ(said.exitStatus, 3) << said.output;
            for (const std::string& words : german ? test.german : test.english) {
                EXPECT_NE(said.output.find(words), std::string::npos) << said.output;
            }
        }
        expectStopsCleanly(connector);
    }
}

// A connector started before the login has no display of its own; at the request it takes the
// one the user's manager holds, and gpg hands it on to the agent that already runs, whose
// pinentry then finds the session type and Qt's platform, without which pinentry-qt picks X11.
// A unit started within an earlier session follows the manager too, not that session's display.
TEST(ClientPromptTest, TheManagersWaylandSessionReachesThePinentryOfARunningAgent) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    const struct {
        const char* name;
        std::vector<std::string> environment;
    } cases[] = {
        {"started before the login", {}},
        {"a unit started in an X11 session since ended",
         {"INVOCATION_ID=0123456789abcdef0123456789abcdef", "DISPLAY=:99"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        GnuPGTestHome home;
        const std::string guarded =
            home.generateKey("Ida <ida@example.org>", KeyType::ed25519, "guarded");
        // Proves that an agent is running before the connector starts. Without this the test could
        // pass with an agent started later, which would simply inherit the right environment.
        ASSERT_GT(home.agentProcessID(), 0);
        ConnectorSurroundings surroundings;
        surroundings.environment = test.environment;
        // Inside the connector's mount namespace this program stands in for systemctl, so the
        // session it reports does not depend on the machine the test runs on.
        surroundings.binds = {{ONDRIK_SESSION_MANAGER, "/usr/bin/systemctl"}};
        RunningConnector connector(home, surroundings);
        ASSERT_TRUE(connector.published());
        const TemporaryDirectory files;
        const std::string path = files / "note.txt";
        std::ofstream(path) << message;
        const ChildProcess::Finished signedNote =
            connector.runCommandLine({"sign", "--signer", guarded, path});
        EXPECT_EQ(signedNote.exitStatus, 0) << signedNote.output;
        // An exact comparison, order included. The second case starts with DISPLAY=:99 and expects
        // the same three values as the first, so the environment at the start makes no difference.
        EXPECT_EQ(home.pinentrySessionVariables(),
                  (std::vector<std::string>{"WAYLAND_DISPLAY=wayland-7", "XDG_SESSION_TYPE=wayland",
                                            "QT_QPA_PLATFORM=wayland"}));
        expectStopsCleanly(connector);
    }
}

} // namespace
} // namespace ondrik::testing
