/*
 * Checks how the client picks a key from what the user typed. One fixture has two keys with the
 * same address in different letter case; its test expects a refusal that lists both, then success
 * with fingerprints and with an address that just one secret key matches. The other has a revoked
 * key, an expired one and revoked user IDs, and its parameterised test holds find-key against
 * gpg's own lookup. Commands pass through a running connector on the fixture's keyring, and both
 * tests look for find-key's output word for word inside that of list-keys.
 */
#include "RunningConnector.h"
#include "support/GermanLocale.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondrik::testing {
namespace {

// A newcomer's keyring after a stranger's key with the user's own address arrived: the real
// client asks the real connector, which asks gpg.
class ClientKeySelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
        own_ = home_.generateKey("Owen <owen@example.org>");
        // Made in a separate home and imported as a public key, so it comes after the user's own
        // in the keyring and brings no secret key. The capitals in the address test that letter
        // case makes no difference to a match.
        impostor_ = others_.generateKey("Owen Impostor <Owen@Example.org>");
        ASSERT_EQ(home_.gpg({"--import"}, others_.exportPublicKey(impostor_)).status, 0);
        std::ofstream(files_ / "note.txt") << "Meet at noon.\n";
    }

    GnuPGTestHome home_;
    GnuPGTestHome others_;
    TemporaryDirectory files_;
    std::string own_;
    std::string impostor_;
};

TEST_F(ClientKeySelectionTest, AnAddressTwoKeysShareIsRefusedWithBothAndFingerprintsWork) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const std::string note = files_ / "note.txt";
    // The exact lines expected: two spaces, the fingerprint, two spaces, the user ID. Each address
    // keeps the spelling its key was made with, not the one typed.
    const std::string candidates = "  " + own_ + "  Owen <owen@example.org>\n  " + impostor_ +
                                   "  Owen Impostor <Owen@Example.org>\n";
    // Three commands that take a key must refuse the shared address in the same words. As the
    // whole output is compared, encrypt and export are also shown to print no message or key along
    // with the refusal.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"find-key", "owen@example.org"},
          std::vector<std::string>{"encrypt", "-r", "owen@example.org", "-o", "-", note},
          std::vector<std::string>{"export", "owen@example.org"}}) {
        SCOPED_TRACE(arguments.front());
        const ChildProcess::Finished refused = connector.runCommandLine(arguments);
        EXPECT_EQ(refused.exitStatus, 2) << refused.output;
        // Listed in the keyring's order, which is the order the keys arrived in.
        EXPECT_EQ(refused.output, "ondrik-gpg-client: owen@example.org matches more than one key; "
                                  "name the one you mean by its fingerprint:\n" +
                                      candidates);
    }

    const ChildProcess::Finished found = connector.runCommandLine({"find-key", own_});
    EXPECT_EQ(found.exitStatus, 0) << found.output;
    EXPECT_NE(found.output.find(" [secret] "), std::string::npos) << found.output;
    EXPECT_NE(found.output.find(own_), std::string::npos) << found.output;
    const ChildProcess::Finished listed = connector.runCommandLine({"list-keys"});
    // find-key must print its key as list-keys does, so its complete output has to occur unchanged
    // in the longer listing.
    EXPECT_NE(listed.output.find(found.output), std::string::npos) << listed.output;

    const ChildProcess::Finished encrypted =
        connector.runCommandLine({"encrypt", "-r", own_, "-o", "-", note});
    EXPECT_EQ(encrypted.exitStatus, 0) << encrypted.output;
    EXPECT_TRUE(encrypted.output.starts_with("-----BEGIN PGP MESSAGE-----")) << encrypted.output;
    // The impostor's key can still be used when it is named by fingerprint; the refusal above is a
    // matter of the address and not of the key.
    const ChildProcess::Finished exported = connector.runCommandLine({"export", impostor_});
    EXPECT_EQ(exported.exitStatus, 0) << exported.output;
    EXPECT_TRUE(exported.output.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"))
        << exported.output;
    // Only the user's own key holds a secret key, so the address names one signer.
    const ChildProcess::Finished signedNote =
        connector.runCommandLine({"sign", "-u", "OWEN@example.org", "-o", "-", note});
    EXPECT_EQ(signedNote.exitStatus, 0) << signedNote.output;
    EXPECT_TRUE(signedNote.output.starts_with("-----BEGIN PGP SIGNATURE-----"))
        << signedNote.output;
    expectStopsCleanly(connector);
}

struct UnusableCase {
    const char* name;
    const char* address;
    // The key it finds, by its fixture name, and that key's uid lines, in English and German.
    const char* key;
    const char* english;
    const char* german;
};

// Keys gpg still lists and finds although some or all of their user IDs are not usable: a
// revoked key, an expired one, and a key whose owner revoked two of its user IDs, one of them
// now carried by another key.
class ClientUnusableUserIDTest : public ::testing::TestWithParam<UnusableCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
        // SetUp runs anew for each parameter, so all four keys are made every time though a case
        // names one. Importing its own revocation certificate is what revokes Rex's key.
        keys_["rex"] = home_.generateKey("Rex <rex@example.org>");
        ASSERT_EQ(home_.gpg({"--import"}, home_.revocationCertificate(keys_["rex"])).status, 0);
        keys_["eli"] = home_.generateExpiringKey("Eli <eli@example.org>", std::chrono::seconds(2));
        keys_["mona"] = home_.generateKey("Mona <mona@example.org>");
        for (const char* userID : {"Mona <old@example.org>", "Mona <gone@example.org>"}) {
            const auto added = home_.gpg({"--quick-add-uid", keys_["mona"], userID});
            ASSERT_EQ(added.status, 0) << added.err;
            const auto revoked = home_.gpg({"--quick-revoke-uid", keys_["mona"], userID});
            ASSERT_EQ(revoked.status, 0) << revoked.err;
        }
        // Made after Mona's key, which carries the same address as a revoked user ID. The earlier
        // key in the keyring is thus the wrong answer, and the case expects this one alone.
        keys_["nova"] = home_.generateKey("Nova <old@example.org>");
        // The expiring key ends two seconds after it was made.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }

    // Drops lines such as those with the fingerprint, which changes from run to run, so the rest
    // can be compared with fixed text. Output with no uid line gives an empty string.
    static std::string userIDLines(const std::string& output) {
        std::string lines;
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);) {
            if (line.starts_with("uid ")) {
                lines += line + "\n";
            }
        }
        return lines;
    }

    GnuPGTestHome home_;
    std::map<std::string, std::string> keys_;
};

TEST_P(ClientUnusableUserIDTest, FindsTheKeyAsGpgDoesAndMarksItsUserIDsAsGpgDoes) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    // at() throws for a name the fixture did not make. An empty key from operator[] would be found
    // in any output, and the searches below would prove nothing.
    const std::string& key = keys_.at(GetParam().key);
    const auto byGpg = home_.gpg({"--with-colons", "--list-keys", GetParam().address});
    EXPECT_NE(byGpg.out.find(key), std::string::npos) << byGpg.out;
    const ChildProcess::Finished listed = connector.runCommandLine({"list-keys"});
    const GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    for (const bool german : {false, true}) {
        SCOPED_TRACE(german ? "German" : "English");
        const ChildProcess::Finished found =
            connector.runCommandLine({"find-key", GetParam().address}, german);
        EXPECT_EQ(found.exitStatus, 0) << found.output;
        EXPECT_NE(found.output.find(key), std::string::npos) << found.output;
        EXPECT_EQ(userIDLines(found.output), german ? GetParam().german : GetParam().english);
        // The listing was made once and in English, so the German output has nothing to be
        // compared with.
        if (!german) {
            EXPECT_NE(listed.output.find(found.output), std::string::npos) << listed.output;
        }
    }
    expectStopsCleanly(connector);
}

// The case's name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, ClientUnusableUserIDTest,
    ::testing::Values(UnusableCase{"RevokedKey", "rex@example.org", "rex",
                                   "uid   [revoked] Rex <rex@example.org>\n",
                                   "uid   [widerrufen] Rex <rex@example.org>\n"},
                      UnusableCase{"ExpiredKey", "eli@example.org", "eli",
                                   "uid   [expired] Eli <eli@example.org>\n",
                                   "uid   [verfallen] Eli <eli@example.org>\n"},
                      // gpg lists a usable key without its revoked user IDs.
                      UnusableCase{"RevokedUserIDOfAUsableKey", "gone@example.org", "mona",
                                   "uid   [ultimate] Mona <mona@example.org>\n",
                                   "uid   [ultimativ] Mona <mona@example.org>\n"},
                      UnusableCase{"UsableUserIDBeforeAnotherKeysRevokedOne", "old@example.org",
                                   "nova", "uid   [ultimate] Nova <old@example.org>\n",
                                   "uid   [ultimativ] Nova <old@example.org>\n"}),
    [](const ::testing::TestParamInfo<UnusableCase>& testInfo) { return testInfo.param.name; });

} // namespace
} // namespace ondrik::testing
