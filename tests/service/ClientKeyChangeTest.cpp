/*
 * Checks what the client tells a user whose key change is refused. The fixture gives the keyring
 * one key pair and one foreign public key, and the table built from them pairs each refused
 * command line with the complete output expected in English and German. The first test runs the
 * table in both languages and compares the keyring's listing from before and after. The second
 * follows the advice in the refusals, and its order counts: a user ID is added before the old one
 * is revoked, and the certificate that revokes the whole key comes last.
 */
#include "RunningConnector.h"
#include "support/GermanLocale.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrik::testing {
namespace {

struct KeyChange {
    const char* name;
    std::vector<std::string> arguments;
    // The whole output, line break included: it is compared for equality, so extra text before or
    // after the message fails the row as well.
    std::string said;
    std::string german;
    int exitStatus;
};

// The real client asks the real connector, which runs gpg on a throw-away keyring: the key
// changes that cannot be made are told with what to do, and none of them touches the keyring.
class ClientKeyChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
        own_ = home_.generateKey("Owen <owen@example.org>");
        // A home of its own for the foreign key. Only the exported public half is imported, which
        // gives the connector a key it can find but has no secret key for.
        GnuPGTestHome other;
        foreign_ = other.generateKey("Fay <fay@example.org>");
        ASSERT_EQ(home_.gpg({"--import"}, other.exportPublicKey(foreign_)).status, 0);
        std::ofstream(files_ / "empty.rev");
        // gpg writes this certificate when it makes a key and puts a colon in front of the BEGIN
        // line, so that it cannot be imported by accident. The tests work on a copy and leave the
        // keyring's folder alone.
        std::filesystem::copy_file(home_.gnupgHome() + "/openpgp-revocs.d/" + own_ + ".rev",
                                   files_ / "guarded.rev");
    }

    std::vector<KeyChange> changes() const {
        const std::string empty = files_ / "empty.rev";
        const std::string guarded = files_ / "guarded.rev";
        return {
            {"public key only",
             {"change-expiration", foreign_, "--never", "--yes"},
             "ondrik-gpg-client: Only the public key of " + foreign_ +
                 " is in the keyring, so its private key cannot be changed here; name a key "
                 "whose private key you hold (list-keys marks it [secret]).\n",
             "ondrik-gpg-client: Von " + foreign_ +
                 " ist nur der öffentliche Schlüssel im Schlüsselbund, daher lässt sich sein "
                 "privater Schlüssel hier nicht ändern; nennen Sie einen Schlüssel, dessen "
                 "privaten Schlüssel Sie besitzen (list-keys markiert ihn mit [geheim]).\n",
             2},
            {"a user ID the key has",
             {"add-user-id", own_, "--name", "Owen", "--email", "owen@example.org", "--yes"},
             "ondrik-gpg-client: " + own_ +
                 " already has the user ID \"Owen <owen@example.org>\"; there is nothing to "
                 "add.\n",
             "ondrik-gpg-client: " + own_ +
                 " hat die Benutzer-ID „Owen <owen@example.org>“ bereits; es gibt nichts "
                 "hinzuzufügen.\n",
             2},
            {"the only user ID",
             {"revoke-user-id", own_, "--user-id", "Owen <owen@example.org>", "--yes"},
             "ondrik-gpg-client: \"Owen <owen@example.org>\" is the only user ID of " + own_ +
                 " and a key keeps at least one; add another with add-user-id first.\n",
             "ondrik-gpg-client: „Owen <owen@example.org>“ ist die einzige Benutzer-ID von " +
                 own_ +
                 ", und ein Schlüssel behält mindestens eine; fügen Sie zuerst mit add-user-id "
                 "eine weitere hinzu.\n",
             2},
            {"an empty name",
             {"add-user-id", own_, "--name", " ", "--email", "owen@example.net", "--yes"},
             "ondrik-gpg-client: The name is empty; a user ID needs a name.\n",
             "ondrik-gpg-client: Der Name ist leer; eine Benutzer-ID braucht einen Namen.\n",
             2},
            {"a name with a comment",
             {"add-user-id", own_, "--name", "Owen (work)", "--email", "owen@example.net", "--yes"},
             "ondrik-gpg-client: The name \"Owen (work)\" holds one of < > ( ) [ ], which a "
             "name may not hold.\n",
             "ondrik-gpg-client: Der Name „Owen (work)“ enthält eines der Zeichen < > ( ) [ ], "
             "die ein Name nicht enthalten darf.\n",
             2},
            {"a bad address",
             {"add-user-id", own_, "--name", "Owen", "--email", "owen.example.net", "--yes"},
             "ondrik-gpg-client: \"owen.example.net\" is not an email address.\n",
             "ondrik-gpg-client: „owen.example.net“ ist keine E-Mail-Adresse.\n",
             2},
            {"a date in the past",
             {"change-expiration", own_, "--expires", "2020-01-01", "--yes"},
             "ondrik-gpg-client: The expiration date lies in the past; give a date still to "
             "come.\n",
             "ondrik-gpg-client: Das Ablaufdatum liegt in der Vergangenheit; geben Sie ein "
             "Datum in der Zukunft an.\n",
             2},
            {"an empty certificate",
             {"apply-revocation-certificate", own_, empty, "--yes"},
             "ondrik-gpg-client: " + empty +
                 " is empty; it must hold the revocation "
                 "certificate.\n",
             "ondrik-gpg-client: " + empty +
                 " ist leer; die Datei muss das Widerrufszertifikat enthalten.\n",
             2},
            {"gpg's own certificate",
             {"apply-revocation-certificate", own_, guarded, "--yes"},
             "ondrik-gpg-client: " + guarded +
                 " still has gpg's colon in front of its \"-----BEGIN PGP PUBLIC KEY "
                 "BLOCK-----\" line; remove the colon at the start of that line, as gpg's note "
                 "in the file explains, and try again.\n",
             "ondrik-gpg-client: " + guarded +
                 " hat noch gpgs Doppelpunkt vor der Zeile „-----BEGIN PGP PUBLIC KEY "
                 "BLOCK-----“; entfernen Sie den Doppelpunkt am Anfang dieser Zeile, wie gpgs "
                 "Hinweis in der Datei erklärt, und versuchen Sie es erneut.\n",
             2},
        };
    }

    // The colon format lists keys, expiry dates, user IDs and their validity in fixed fields, so
    // comparing two listings as text shows a change to one of these.
    std::string keyring() const { return home_.gpg({"--with-colons", "--list-keys"}).out; }

    GnuPGTestHome home_;
    TemporaryDirectory files_;
    std::string own_;
    std::string foreign_;
};

TEST_F(ClientKeyChangeTest, AChangeThatCannotBeMadeIsToldWithWhatToDoAndChangesNothing) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    // Taken before the first command; the second listing comes after both passes, so one
    // comparison covers the nine rows in both languages, 18 runs in all.
    const std::string before = keyring();
    for (const KeyChange& change : changes()) {
        SCOPED_TRACE(change.name);
        const ChildProcess::Finished finished = connector.runCommandLine(change.arguments);
        EXPECT_EQ(finished.exitStatus, change.exitStatus) << finished.output;
        EXPECT_EQ(finished.output, change.said);
    }
    const GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    for (const KeyChange& change : changes()) {
        SCOPED_TRACE(change.name);
        const ChildProcess::Finished finished = connector.runCommandLine(change.arguments, true);
        EXPECT_EQ(finished.exitStatus, change.exitStatus) << finished.output;
        EXPECT_EQ(finished.output, change.german);
    }
    EXPECT_EQ(keyring(), before);
    expectStopsCleanly(connector);
}

// A user ID revoked on the way is refused when added again, as the record's revoked ones say.
TEST_F(ClientKeyChangeTest, DoingWhatTheAdviceSaysMakesTheChange) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    // Has to come first: a key keeps at least one user ID, and the one it was made with could not
    // be revoked while it is the only one.
    const ChildProcess::Finished added = connector.runCommandLine(
        {"add-user-id", own_, "--name", "Owen", "--email", "owen@example.net", "--yes"});
    EXPECT_EQ(added.exitStatus, 0) << added.output;
    const ChildProcess::Finished revoked = connector.runCommandLine(
        {"revoke-user-id", own_, "--user-id", "Owen <owen@example.org>", "--yes"});
    EXPECT_EQ(revoked.exitStatus, 0) << revoked.output;
    // A revoked user ID stays on the key, so this refusal differs from the one for a user ID still
    // in use.
    const ChildProcess::Finished readded = connector.runCommandLine(
        {"add-user-id", own_, "--name", "Owen", "--email", "owen@example.org", "--yes"});
    EXPECT_EQ(readded.exitStatus, 2);
    EXPECT_EQ(readded.output, "ondrik-gpg-client: " + own_ +
                                  " had the user ID \"Owen <owen@example.org>\" and revoked it; "
                                  "a revoked user ID cannot be added again.\n");

    std::ifstream guarded(files_ / "guarded.rev");
    std::string certificate{std::istreambuf_iterator<char>(guarded),
                            std::istreambuf_iterator<char>()};
    // Does by hand what the refusal of guarded.rev advises. find gives the position of the colon,
    // and a length of 1 removes just that character, so :-----BEGIN becomes -----BEGIN. Without
    // such text find would return npos and erase would throw, which fails the test.
    certificate.erase(certificate.find(":-----BEGIN"), 1);
    const std::string unguarded = files_ / "unguarded.rev";
    // The temporary stream closes at the end of the statement, so the certificate is complete on
    // disk when the client opens it.
    std::ofstream(unguarded) << certificate;
    // Left to the end because it revokes the key as a whole, and the user ID changes above need a
    // key still in use.
    const ChildProcess::Finished applied =
        connector.runCommandLine({"apply-revocation-certificate", own_, unguarded, "--yes"});
    EXPECT_EQ(applied.exitStatus, 0) << applied.output;
    EXPECT_NE(applied.output.find("[revoked]"), std::string::npos) << applied.output;
    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
