#include "RunningConnector.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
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
    const std::string candidates = "  " + own_ + "  Owen <owen@example.org>\n  " + impostor_ +
                                   "  Owen Impostor <Owen@Example.org>\n";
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
    EXPECT_NE(listed.output.find(found.output), std::string::npos) << listed.output;

    const ChildProcess::Finished encrypted =
        connector.runCommandLine({"encrypt", "-r", own_, "-o", "-", note});
    EXPECT_EQ(encrypted.exitStatus, 0) << encrypted.output;
    EXPECT_TRUE(encrypted.output.starts_with("-----BEGIN PGP MESSAGE-----")) << encrypted.output;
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

} // namespace
} // namespace ondrik::testing
