/*
 * Checks that a revocation certificate is applied in two separate steps.
 * checkRevocationCertificate tries the certificate against the bound key and returns that key, now
 * revoked, as an armored public key, while the user's keyring stays as it was.
 * importRevokedPublicKey then merges the result into the keyring, so the tests look at the key's
 * state between the two calls. importKeyFile and revocationIsExclusive are tested by themselves,
 * the latter on fixed listings without gpg.
 */
#include "lifecycle/GPGRevocationImportPolicy.h"

#include "gpgme/GPGMEHelper.h"
#include "lifecycle/GPGTemporaryHome.h"
#include "lifecycle/SharedTestHome.h"
#include "protocol/ConnectorError.h"
#include "support/GnuPGTestHome.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <set>
#include <thread>

namespace ondrik {
namespace {

using testing::GnuPGTestHome;
using testing::SharedTestHome;

// The span borrows the text. A temporary argument works only if the span is used up within the
// same full expression, as in the writePrivateFile call below.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The names come back sorted, which std::ranges::includes in homesLeftSince depends on.
std::set<std::string> temporaryHomes() {
    std::set<std::string> homes;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        if (std::string name = entry.path().filename().string(); name.starts_with("odgpg.")) {
            homes.insert(std::move(name));
        }
    }
    return homes;
}

// Other test processes may hold homes of their own for a moment, so only a new
// home that stays is a leftover.
bool homesLeftSince(const std::set<std::string>& before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ends as soon as each current home is found in before, whatever has vanished in the meantime.
    // The scan comes ahead of the deadline check, so there is at least one look.
    while (!std::ranges::includes(before, temporaryHomes())) {
        if (std::chrono::steady_clock::now() > deadline) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A failed lookup counts as a test failure and returns false. Without the EXPECT, a key that was
// not found would slip through the checks that demand false.
bool isRevoked(const std::string& fingerprint) {
    const auto key = SharedTestHome::gnupg()->findKeyByKeyId(fingerprint);
    EXPECT_TRUE(key.has_value()) << key.error().message;
    return key && key->isRevoked;
}

TEST(RevocationImportTest, RevokesTheBoundKeyInTheUsersKeyring) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string fingerprint = home.generateKey("Ida <ida@example.org>");
    const std::string certificate = home.revocationCertificate(fingerprint);
    const auto before = temporaryHomes();

    const auto revoked = GPGRevocationImportPolicy::checkRevocationCertificate(
        *SharedTestHome::gnupg(), bytesOf(certificate), fingerprint);
    ASSERT_TRUE(revoked.has_value()) << revoked.error().message;
    EXPECT_TRUE(revoked->view().starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    EXPECT_TRUE(revoked->view().ends_with("-----END PGP PUBLIC KEY BLOCK-----"));
    // The check must leave the user's keyring alone; only the import below may revoke the key
    // there.
    EXPECT_FALSE(isRevoked(fingerprint));

    const auto imported = GPGRevocationImportPolicy::importRevokedPublicKey(
        SharedTestHome::gnupg()->runner(), revoked->span(), fingerprint);
    ASSERT_TRUE(imported.has_value()) << imported.error().message;
    EXPECT_TRUE(isRevoked(fingerprint));
    // Only the primary key travelled, so the keyring must still hold the subkey.
    const auto listed = home.gpg({"--with-colons", "--list-keys", fingerprint});
    // The newline ties the match to the start of a record. The subkey is shown with r because its
    // primary key is revoked.
    EXPECT_NE(listed.out.find("\nsub:r:"), std::string::npos) << listed.out;
    EXPECT_FALSE(homesLeftSince(before));
}

// The seed is fixed, so a given standard library yields the same bytes on each run.
std::string randomBytes(std::size_t count) {
    std::mt19937 generator(20240918);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    std::ranges::generate(bytes, [&] { return static_cast<char>(byte(generator)); });
    return bytes;
}

// A certificate is refused both when it does not revoke the bound key and when it brings anything
// else along. The snapshot of homes covers all rows together, so a leftover is found but not tied
// to one row.
TEST(RevocationImportTest, RefusesCertificatesThatDoNotRevokeOnlyTheBoundKey) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string bound = home.generateKey("Jon <jon@example.org>");
    const std::string other = home.generateKey("Kai <kai@example.org>");
    const auto before = temporaryHomes();
    struct Case {
        const char* label;
        std::string certificate;
        const char* message;
    };
    // gpg itself fails the import of a certificate for a key the home does not hold.
    const std::vector<Case> cases{
        {"random bytes", randomBytes(512), "The revocation certificate could not be validated"},
        {"another key's certificate", home.revocationCertificate(other),
         "The revocation certificate could not be validated"},
        {"certificate with another public key",
         home.revocationCertificate(bound) + home.exportPublicKey(other),
         "The revocation certificate contains unexpected key data"},
    };
    // The message tells two kinds of refusal apart. The first two rows never revoke the bound key,
    // while in the third the certificate is good but a second public key comes with it.
    for (const Case& row : cases) {
        const auto checked = GPGRevocationImportPolicy::checkRevocationCertificate(
            *SharedTestHome::gnupg(), bytesOf(row.certificate), bound);
        ASSERT_FALSE(checked.has_value()) << row.label;
        EXPECT_EQ(checked.error(), ConnectorError::invalidRequest(row.message).toError())
            << row.label;
    }
    // The third row holds a certificate that would revoke this key, so this shows that a refused
    // check has no effect on the keyring.
    EXPECT_FALSE(isRevoked(bound));
    EXPECT_FALSE(isRevoked(other));
    EXPECT_FALSE(homesLeftSince(before));
}

// Imports into a scratch home, because the shared home already holds the key and would report it
// as unchanged. In the empty home it is new, which reason 1 in IMPORT_OK confirms.
TEST(RevocationImportTest, ReportsGpgStatusOfAnImport) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string fingerprint = home.generateKey("Lea <lea@example.org>");
    // The key file and the keyring both lie in this directory, so scratch has to stay in scope
    // until the import is done.
    auto scratch = GPGTemporaryHome::create();
    ASSERT_TRUE(scratch.has_value()) << scratch.error().message;
    const std::string& path = scratch->path();
    ASSERT_TRUE(GPGTemporaryHome::writePrivateFile(path, "key.asc",
                                                   bytesOf(home.exportPublicKey(fingerprint))));

    // The path serves twice: as the folder of the key file and as the home to import into.
    const auto status = GPGRevocationImportPolicy::importKeyFile(SharedTestHome::gnupg()->runner(),
                                                                 path + "/key.asc", path);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_NE(status->find("[GNUPG:] IMPORT_OK 1 " + fingerprint), std::string::npos) << *status;
    EXPECT_NE(status->find("[GNUPG:] IMPORT_RES"), std::string::npos) << *status;
}

// Colon listings as gpg 2.2.40 prints them for a home holding one key.
constexpr std::string_view revokedListing =
    R"(pub:r:255:22:54E21DE08AFE6A04:1797420198:::-:::sc:::::ed25519:::0:
fpr:::::::::4E7637FAAF95D973277B654654E21DE08AFE6A04:
uid:r::::1797420198::61921AEBFFB56BAC7025929E93D1CE71D7C5944C::Alice <a@x>::::::::::0:
)";
// The same key and fingerprint, but with validity u in place of r.
constexpr std::string_view validListing =
    R"(pub:u:255:22:54E21DE08AFE6A04:1797420198:::u:::scSC:::::ed25519:::0:
fpr:::::::::4E7637FAAF95D973277B654654E21DE08AFE6A04:
)";
// One sec record is enough for a refusal, even if the public listing is in order.
constexpr std::string_view secretListing =
    R"(sec:u:255:22:54E21DE08AFE6A04:1797420198:::u:::scSC:::+::ed25519:::0:
fpr:::::::::4E7637FAAF95D973277B654654E21DE08AFE6A04:
)";
constexpr std::string_view noSecrets = "gpg: no gpg-agent running in this session\n";
constexpr std::string_view alice = "4E7637FAAF95D973277B654654E21DE08AFE6A04";

// Three things have to hold together: the public listing shows a revoked key, the secret listing
// shows no secret key, and the fingerprint is that of the listed key in either case.
TEST(RevocationImportTest, DemandsTheOnlyKeyToBeTheRevokedBoundKey) {
    using GPGRevocationImportPolicy::revocationIsExclusive;
    EXPECT_TRUE(revocationIsExclusive(revokedListing, noSecrets, alice));
    EXPECT_TRUE(revocationIsExclusive(revokedListing, noSecrets,
                                      "4e7637faaf95d973277b654654e21de08afe6a04"));
    EXPECT_FALSE(revocationIsExclusive(validListing, noSecrets, alice));
    EXPECT_FALSE(revocationIsExclusive(revokedListing, secretListing, alice));
    EXPECT_FALSE(revocationIsExclusive(revokedListing, noSecrets,
                                       "96F5E06E158D010B379253575284D355113489DB"));
    EXPECT_FALSE(revocationIsExclusive(revokedListing, noSecrets, ""));
    // The first 16 digits of the fingerprint with a hyphen in place of an A, so it is neither
    // complete nor hexadecimal.
    EXPECT_FALSE(revocationIsExclusive(revokedListing, noSecrets, "4E7637FA-F95D973"));
}

} // namespace
} // namespace ondrik
