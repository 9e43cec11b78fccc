/*
 * Checks the GnuPG test fixture against the real tools: that generated keys have the expected
 * parts, that destruction leaves neither files nor processes, and that the scripted pinentry
 * controls signing. Each test builds its own home, so keys, prompt counts and agents are not
 * shared between them. Listings are read in gpg's colon format through two small helpers.
 */
#include "support/GnuPGTestHome.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace ondrik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// An empty field between colons is kept, but not one after a final colon: "a::b:" gives "a", ""
// and "b".
std::vector<std::string> colonFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, ':');) {
        fields.push_back(field);
    }
    return fields;
}

// Capabilities are the twelfth field; "sub" in public listings, "ssb" in secret ones.
bool hasEncryptionSubkey(const std::string& colonListing) {
    std::istringstream stream(colonListing);
    for (std::string line; std::getline(stream, line);) {
        const std::vector<std::string> fields = colonFields(line);
        const bool subkey = !fields.empty() && (fields[0] == "sub" || fields[0] == "ssb");
        // The size check comes first, as a short line has no index 11. Lowercase e is the record's
        // own ability to encrypt.
        if (subkey && fields.size() > 11 && fields[11].find('e') != std::string::npos) {
            return true;
        }
    }
    return false;
}

GnuPGTestHome::Run signWith(const GnuPGTestHome& home, const std::string& fingerprint) {
    return home.gpg({"--local-user", fingerprint, "--sign"}, "a message to sign");
}

TEST(GnuPGTestHomeTest, GeneratedKeyIsASecretKeyWithAnEncryptionSubkey) {
    GnuPGTestHome home;
    const std::string fingerprint = home.generateKey("Alice <alice@example.org>");
    EXPECT_THAT(fingerprint, MatchesRegex("[0-9A-F]{40}"));

    const auto listing = home.gpg({"--with-colons", "--list-secret-keys", fingerprint});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // Nine colons put the fingerprint into the tenth field, the one that primaryFingerprints reads
    // as index 9.
    EXPECT_THAT(listing.out, HasSubstr("fpr:::::::::" + fingerprint + ":"));
    EXPECT_TRUE(hasEncryptionSubkey(listing.out)) << listing.out;
}

TEST(GnuPGTestHomeTest, RsaKeyExportsWithAnEncryptionSubkey) {
    GnuPGTestHome home;
    const std::string fingerprint = home.generateKey("Rsa <rsa@example.org>", KeyType::rsa2048);
    EXPECT_THAT(home.exportPublicKey(fingerprint), HasSubstr("BEGIN PGP PUBLIC KEY BLOCK"));
    EXPECT_THAT(home.exportSecretKey(fingerprint), HasSubstr("BEGIN PGP PRIVATE KEY BLOCK"));

    const auto listing = home.gpg({"--with-colons", "--list-keys", fingerprint});
    // The fields say public key, ultimately valid, 2048 bits, algorithm 1, which is RSA. A key
    // made in this home is trusted ultimately.
    EXPECT_THAT(listing.out, HasSubstr("pub:u:2048:1:"));
    EXPECT_TRUE(hasEncryptionSubkey(listing.out)) << listing.out;
}

TEST(GnuPGTestHomeTest, DestructionStopsTheAgentAndRemovesTheHome) {
    std::string path;
    {
        GnuPGTestHome home;
        // Copied out because the home is gone when the checks after the block run.
        path = home.home();
        home.generateKey("Bob <bob@example.org>");
        ASSERT_TRUE(processUsesHome(path)) << "key generation should have started an agent";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(processUsesHome(path));
}

TEST(GnuPGTestHomeTest, ProtectedKeySignsWithThePinentrysAnswer) {
    GnuPGTestHome home;
    // The percent sign and line break exercise the pinentry's escaping.
    const std::string passphrase = "50% of\na secret";
    const std::string fingerprint =
        home.generateKey("Carol <carol@example.org>", KeyType::ed25519, passphrase);

    const auto signature = signWith(home, fingerprint);
    EXPECT_EQ(signature.status, 0) << signature.err;
    EXPECT_FALSE(signature.out.empty());
    // Creating the key used loopback mode, so the one prompt comes from signing.
    EXPECT_EQ(home.pinentryPromptCount(), 1);
}

TEST(GnuPGTestHomeTest, CancelledPinentryFailsSigningEvenRightAfterASuccess) {
    GnuPGTestHome home;
    const std::string fingerprint =
        home.generateKey("Dave <dave@example.org>", KeyType::ed25519, "dave's passphrase");
    ASSERT_EQ(signWith(home, fingerprint).status, 0);

    home.setPinentryCancels();
    const auto signature = signWith(home, fingerprint);
    EXPECT_NE(signature.status, 0);
    EXPECT_THAT(signature.err, HasSubstr("cancel"));
    // One prompt for each signing: with a zero cache lifetime the first success doesn't spare the
    // second prompt.
    EXPECT_EQ(home.pinentryPromptCount(), 2);
}

} // namespace
} // namespace ondrik::testing
