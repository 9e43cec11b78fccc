/*
 * Checks how the importer decides that gpg took in exactly one acceptable public key. The status
 * and listing tests feed captured or crafted gpg text to static functions and start no gpg, while
 * the validation tests run validate on real keys through the shared test home's runner.
 * importStatusAccepted judges the status lines of an import against an expectation, and
 * primaryKeyFingerprint reduces a public and a secret listing to one fingerprint or none. The
 * captures describe the same two example keys, so a crafted variant can swap one for the other.
 * The validation tests also compare the odgpg. entries under /tmp before and after a call.
 */
#include "lifecycle/GPGPublicKeyImporter.h"

#include "gpgme/GPGMEHelper.h"
#include "lifecycle/SharedTestHome.h"
#include "support/GnuPGTestHome.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>

namespace ondrik {
namespace {

using testing::GnuPGTestHome;
using testing::SharedTestHome;

// Captured from gpg 2.2.40 importing into empty homes; only lines that show a rule are kept.
constexpr std::string_view newKeyStatus = R"(gpg: keybox created
[GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
gpg: key 5BEA6BB5B2F7FD20: public key "Alice <alice@example.org>" imported
[GNUPG:] IMPORTED 5BEA6BB5B2F7FD20 Alice <alice@example.org>
[GNUPG:] IMPORT_OK 1 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20
gpg: no gpg-agent running in this session
gpg: Total number processed: 1
[GNUPG:] IMPORT_RES 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0
)";

// A secret key import reports a new public key first, so its first IMPORT_OK line alone would look
// acceptable. What gives it away is the second IMPORT_OK, whose reason 17 is 16 + 1, and the two
// secret-key counts of 1 in IMPORT_RES.
constexpr std::string_view secretKeyStatus =
    R"([GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
[GNUPG:] IMPORTED 5BEA6BB5B2F7FD20 Alice <alice@example.org>
[GNUPG:] IMPORT_OK 1 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20
[GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
gpg: key 5BEA6BB5B2F7FD20: secret key imported
[GNUPG:] IMPORT_OK 17 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20
[GNUPG:] IMPORT_RES 1 0 1 0 0 0 0 0 0 1 1 0 0 0 0
)";

// Each key's group of lines is well formed by itself. The second group names a fingerprint other
// than the expected one, and the first count of IMPORT_RES is 2, so this must not pass as the
// import of one new key.
constexpr std::string_view twoKeysStatus =
    R"([GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
[GNUPG:] IMPORTED 5BEA6BB5B2F7FD20 Alice <alice@example.org>
[GNUPG:] IMPORT_OK 1 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20
[GNUPG:] KEY_CONSIDERED AEFC83D567103B3FDF0DE20B8A474F276BE11ACB 0
[GNUPG:] IMPORTED 8A474F276BE11ACB Bob <bob@example.org>
[GNUPG:] IMPORT_OK 1 AEFC83D567103B3FDF0DE20B8A474F276BE11ACB
[GNUPG:] IMPORT_RES 2 0 2 0 0 0 0 0 0 0 0 0 0 0 0
)";

// Importing a bare revocation certificate gives no IMPORT_OK line, and the only counts that are
// not 0 are the first and the ninth. A rule that demanded IMPORT_OK for each expectation would
// refuse a good revocation.
constexpr std::string_view revocationStatus =
    R"([GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
gpg: key 5BEA6BB5B2F7FD20: "Alice <alice@example.org>" revocation certificate imported
[GNUPG:] IMPORT_RES 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0
)";

// gpg reports IMPORT_OK before KEY_CONSIDERED when nothing changed.
constexpr std::string_view unchangedStatus =
    R"([GNUPG:] IMPORT_OK 0 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20
[GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
gpg: key 5BEA6BB5B2F7FD20: "Alice <alice@example.org>" not changed
[GNUPG:] IMPORT_RES 1 0 0 0 1 0 0 0 0 0 0 0 0 0 0
)";

// Reason 4 marks new signatures on a key that the keyring already holds, and the eighth count of
// IMPORT_RES is 1 to match. The third count, for new keys, stays 0, which sets this text apart
// from newKeyStatus.
constexpr std::string_view revokedUpdateStatus =
    R"([GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
gpg: key 5BEA6BB5B2F7FD20: "Alice <alice@example.org>" revocation certificate added
[GNUPG:] IMPORT_OK 4 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20
[GNUPG:] IMPORT_RES 1 0 0 0 0 0 0 1 0 0 0 0 0 0 0
)";

// Captured from gpg 2.4.7 merging a revoked key into a keyring with two keys of its own: after
// its report it checks the trust database and considers each ultimately trusted key again.
constexpr std::string_view revokedUpdateStatus24 =
    R"([GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
gpg: key 5BEA6BB5B2F7FD20: "Alice <alice@example.org>" revocation certificate added
gpg: key 5BEA6BB5B2F7FD20: "Alice <alice@example.org>" 1 new signature
[GNUPG:] IMPORT_OK 4 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20
gpg: Total number processed: 1
gpg:         new signatures: 1
[GNUPG:] IMPORT_RES 1 0 0 0 0 0 0 1 0 0 0 0 0 0 0
[GNUPG:] KEY_CONSIDERED AEFC83D567103B3FDF0DE20B8A474F276BE11ACB 0
[GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0
gpg: marginals needed: 3  completes needed: 1  trust model: pgp
gpg: depth: 0  valid:   2  signed:   0  trust: 0-, 0q, 0n, 0m, 0f, 2u
)";

// The fingerprint that the status rows are judged against. Its last 16 digits, 5BEA6BB5B2F7FD20,
// are the long key ID that IMPORTED lines carry in place of the full 40 digits.
constexpr std::string_view alice = "F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20";

// The lines of newKeyStatus that crafted variants are built from.
constexpr std::string_view considered =
    "[GNUPG:] KEY_CONSIDERED F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20 0";
// Free text follows the key ID, so the number of fields in this line depends on the user ID. One
// row below leaves the user ID out and must still pass.
constexpr std::string_view imported =
    "[GNUPG:] IMPORTED 5BEA6BB5B2F7FD20 Alice <alice@example.org>";
constexpr std::string_view importOk =
    "[GNUPG:] IMPORT_OK 1 F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20";
// Fifteen counts follow the keyword, which makes 17 fields with the tag. The first and the third
// are 1: one key processed, one key imported.
constexpr std::string_view importRes = "[GNUPG:] IMPORT_RES 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0";

// Puts the terminator after each line, the last one included, and returns its own copy. The views
// may point into temporaries such as a literal joined to std::string(alice), which live only until
// the end of the full expression, so nothing may keep the views themselves.
std::string joined(std::initializer_list<std::string_view> lines,
                   std::string_view terminator = "\n") {
    std::string text;
    for (const std::string_view line : lines) {
        text.append(line).append(terminator);
    }
    return text;
}

// One status text with the verdict it must get. The text is owned because many rows are built from
// temporaries.
struct StatusCase {
    const char* label;
    std::string text;
    ImportExpectation expectation;
    bool accepted;
};

// The same capture appears under more than one expectation, since a text that is right for one
// kind of import must be refused for another: newKeyStatus passes as newPublicKey but fails as
// revocationCertificate and as revokedKeyUpdate. Order matters too. The GnuPG 2.4 capture
// considers another key after IMPORT_RES and passes, whereas another key considered before
// IMPORT_RES spoils the import.
TEST(ImportStatusTest, AcceptsOnlyWhatTheExpectationDemands) {
    using enum ImportExpectation;
    // Most crafted rows change one thing in an otherwise good text, so a refusal points to that
    // change. Lines end at LF, CR LF, U+0085 and U+2028, a stray VT or FF does no harm, and tabs
    // and NBSP separate fields as spaces do. A line counts only if the tag opens it. Unknown
    // keywords are skipped, but a known keyword with a wrong field count, key or number refuses
    // the whole text. Reason 16 lacks the 1 of a new key and is refused, while +1 is read as 1.
    const std::vector<StatusCase> cases{
        {"new key", std::string(newKeyStatus), newPublicKey, true},
        {"new key is no revocation", std::string(newKeyStatus), revocationCertificate, false},
        {"new key is no update", std::string(newKeyStatus), revokedKeyUpdate, false},
        {"secret key", std::string(secretKeyStatus), newPublicKey, false},
        {"two keys", std::string(twoKeysStatus), newPublicKey, false},
        {"revocation", std::string(revocationStatus), revocationCertificate, true},
        {"revocation is no new key", std::string(revocationStatus), newPublicKey, false},
        {"unchanged", std::string(unchangedStatus), newPublicKey, false},
        {"unchanged revoked key", std::string(unchangedStatus), revokedKeyUpdate, true},
        {"revoked update", std::string(revokedUpdateStatus), revokedKeyUpdate, true},
        {"revoked update, GnuPG 2.4", std::string(revokedUpdateStatus24), revokedKeyUpdate, true},
        {"another key considered before the report",
         joined({"[GNUPG:] KEY_CONSIDERED AEFC83D567103B3FDF0DE20B8A474F276BE11ACB 0", considered,
                 imported, importOk, importRes}),
         newPublicKey, false},
        {"a malformed key considered after the report",
         joined({considered, imported, importOk, importRes, "[GNUPG:] KEY_CONSIDERED AEFC83D5 0"}),
         newPublicKey, false},
        {"an import reported after the report",
         joined({considered, imported, importOk, importRes, importOk}), newPublicKey, false},
        {"CR LF and noise",
         joined({"gpg: note", considered, "words [GNUPG:] IMPORT_PROBLEM 1", imported, importOk, "",
                 importRes},
                "\r\n"),
         newPublicKey, true},
        {"U+2028 and VT", joined({considered, imported, importOk, importRes}, "\xE2\x80\xA8\v"),
         newPublicKey, true},
        {"tabs, NBSP, U+0085, FF",
         "[GNUPG:]\tIMPORT_OK\xC2\xA0 1 " + std::string(alice) + "\xC2\x85" +
             std::string(importRes) + "\f",
         newPublicKey, true},
        {"unknown keywords",
         joined({"[GNUPG:] IMPORT_CHECK x", importOk, "[GNUPG:] FUTURE 1 2", "[GNUPG:] import_ok 5",
                 importRes}),
         newPublicKey, true},
        {"lower-case IDs and signed reason",
         joined({"[GNUPG:] IMPORTED 5bea6bb5b2f7fd20",
                 "[GNUPG:] IMPORT_OK +1 f03fd73356eec9947340ea0a5bea6bb5b2f7fd20", importRes}),
         newPublicKey, true},
        {"tag only", joined({importOk, "[GNUPG:]", importRes}), newPublicKey, false},
        {"IMPORT_OK with three fields", joined({importOk, "[GNUPG:] IMPORT_OK 1", importRes}),
         newPublicKey, false},
        {"IMPORT_OK for another key",
         joined({"[GNUPG:] IMPORT_OK 1 AEFC83D567103B3FDF0DE20B8A474F276BE11ACB", importOk,
                 importRes}),
         newPublicKey, false},
        {"reason not a number",
         joined({importOk, "[GNUPG:] IMPORT_OK 1x " + std::string(alice), importRes}), newPublicKey,
         false},
        {"reason 0x10", joined({"[GNUPG:] IMPORT_OK 16 " + std::string(alice), importRes}),
         newPublicKey, false},
        {"IMPORT_RES with sixteen fields",
         joined({importOk, "[GNUPG:] IMPORT_RES 1 0 1 0 0 0 0 0 0 0 0 0 0 0", importRes}),
         newPublicKey, false},
        {"second IMPORT_RES", joined({importOk, importRes, importRes}), newPublicKey, false},
        {"no_user_id 1", joined({importOk, "[GNUPG:] IMPORT_RES 1 1 1 0 0 0 0 0 0 0 0 0 0 0 0"}),
         newPublicKey, false},
        {"no IMPORT_RES", joined({considered, imported, importOk}), newPublicKey, false},
        {"IMPORTED with a short key ID",
         joined({"[GNUPG:] IMPORTED BEA6BB5B2F7FD20 Alice", importOk, importRes}), newPublicKey,
         false},
        {"IMPORT_PROBLEM",
         joined({importOk, "[GNUPG:] IMPORT_PROBLEM 1 " + std::string(alice), importRes}),
         newPublicKey, false},
        {"KEY_CONSIDERED for another key",
         joined({"[GNUPG:] KEY_CONSIDERED 8A474F276BE11ACB 0", importOk, importRes}), newPublicKey,
         false},
    };
    for (const StatusCase& row : cases) {
        // EXPECT carries on after a mismatch, so one run names each row that got the wrong
        // verdict.
        EXPECT_EQ(GPGPublicKeyImporter::importStatusAccepted(row.text, alice, row.expectation),
                  row.accepted)
            << row.label;
    }
}

// Holds the status text fixed and varies the expected fingerprint. Case does not matter, but an
// empty string, a last digit of G and the valid fingerprint of another key are each refused, so a
// caller that has no fingerprint cannot get an acceptance.
TEST(ImportStatusTest, NeedsAHexadecimalFingerprintInEitherCase) {
    const auto accepted = [](std::string_view fingerprint) {
        return GPGPublicKeyImporter::importStatusAccepted(newKeyStatus, fingerprint,
                                                          ImportExpectation::newPublicKey);
    };
    EXPECT_TRUE(accepted("f03fd73356eec9947340ea0a5bea6bb5b2f7fd20"));
    EXPECT_FALSE(accepted(""));
    EXPECT_FALSE(accepted("F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD2G"));
    EXPECT_FALSE(accepted("AEFC83D567103B3FDF0DE20B8A474F276BE11ACB"));
}

// Colon listings captured from gpg 2.2.40 with --with-colons --fingerprint.
constexpr std::string_view publicListing = R"(tru::1:1797418981:0:3:1:5
pub:-:255:22:5BEA6BB5B2F7FD20:1797418977:::-:::scESC:::::ed25519:::0:
fpr:::::::::F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20:
uid:-::::1797418977::76BD147C838E2BFA15D0FED1963B6820282E9515::Alice <alice@example.org>::::::::::0:
sub:-:255:18:D5E13F316995AE14:1797418977::::::e:::::cv25519::
fpr:::::::::5AF6A6AFA8DA5B2975570EECD5E13F316995AE14:
)";

// A complete second primary key with pub and fpr records of its own. Appended to publicListing it
// gives a listing with two primary keys, for which there is no single answer.
constexpr std::string_view secondKeyListing =
    R"(pub:-:255:22:8A474F276BE11ACB:1797418977:::-:::scSC:::::ed25519:::0:
fpr:::::::::AEFC83D567103B3FDF0DE20B8A474F276BE11ACB:
uid:-::::1797418977::CE9CE479EB13E4980263AEC97C359238FE05C607::Bob <bob@example.org>::::::::::0:
)";

// The key is that of publicListing, so the fingerprint is equal and the r in the second field is
// what requireRevoked has to see.
constexpr std::string_view revokedListing =
    R"(pub:r:255:22:5BEA6BB5B2F7FD20:1797418977:::-:::sc:::::ed25519:::0:
fpr:::::::::F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20:
uid:r::::1797418977::76BD147C838E2BFA15D0FED1963B6820282E9515::Alice <alice@example.org>::::::::::0:
sub:r:255:18:D5E13F316995AE14:1797418977::::::e:::::cv25519::
fpr:::::::::5AF6A6AFA8DA5B2975570EECD5E13F316995AE14:
)";

// sec and ssb are the secret counterparts of pub and sub. They are what marks this listing as
// secret, because fpr records occur in publicListing as well.
constexpr std::string_view secretListing =
    R"(sec:-:255:22:5BEA6BB5B2F7FD20:1797418977:::-:::scESC:::+::ed25519:::0:
fpr:::::::::F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20:
grp:::::::::3CD505F1C81030BE39B783F0A106E91720971434:
ssb:-:255:18:D5E13F316995AE14:1797418977::::::e:::+::cv25519::
)";

// What --list-secret-keys prints under --no-autostart in a home without secrets.
constexpr std::string_view noSecretsListing = "gpg: no gpg-agent running in this session\n";

// The type has to be the whole first field at the start of a line, in lower case. The ssb after
// U+2029 counts, because that character ends a line and the record needs no colon. "secret:",
// "sec:" behind a space and "SEC:" do not count. A message from gpg about a missing agent has to
// read as no secret keys.
TEST(KeyListingTest, FindsSecretKeyRecordsByTheirType) {
    EXPECT_TRUE(GPGPublicKeyImporter::listingHasSecretKeys(secretListing));
    EXPECT_TRUE(GPGPublicKeyImporter::listingHasSecretKeys("gpg: x\xE2\x80\xA9ssb"));
    EXPECT_FALSE(GPGPublicKeyImporter::listingHasSecretKeys(publicListing));
    EXPECT_FALSE(GPGPublicKeyImporter::listingHasSecretKeys(noSecretsListing));
    EXPECT_FALSE(GPGPublicKeyImporter::listingHasSecretKeys("secret:\n sec:\nSEC:\n"));
}

// publicText is owned because rows join several listings. secretText is only a view, which suits
// the constants and literals used here but would dangle in a row that built its secret listing
// from a temporary.
struct ListingCase {
    const char* label;
    std::string publicText;
    std::string_view secretText;
    bool requireRevoked;
    // No value means that the listings must be refused.
    std::optional<std::string> fingerprint;
};

// A fingerprint comes back only if the public listing holds one pub record with a complete fpr
// record of its own, neither listing shows a secret key, and the key is revoked where that is
// required. The result is in upper case even if the listing is not.
TEST(KeyListingTest, NamesTheOnlyPrimaryKeyOfAPublicListing) {
    const std::string aliceFingerprint(alice);
    // Here the fpr record belongs to a sub record. Behind a pub record without an fpr of its own,
    // this fingerprint must not be taken for the primary key's.
    const std::string aliceSubkey("sub:-:255:18:D5E13F316995AE14:1797418977::::::e:::::cv25519::\n"
                                  "fpr:::::::::5AF6A6AFA8DA5B2975570EECD5E13F316995AE14:\n");
    const std::string secondSubkey("sub:-:255:18:0123456789ABCDEF:1797418977::::::e::::::\n"
                                   "fpr:::::::::FEDCBA98765432100123456789ABCDEF01234567:\n");
    // The fingerprint is the tenth field, behind nine colons. The short fpr row has one colon
    // fewer, which moves it to the ninth field, so it is refused although its digits are right. A
    // pub record without a colon is refused too, but a missing final newline is fine.
    const std::vector<ListingCase> cases{
        {"one key", std::string(publicListing), noSecretsListing, false, aliceFingerprint},
        {"two subkeys", std::string(publicListing) + secondSubkey, "", false, aliceFingerprint},
        {"lower case", "pub:-:\nfpr:::::::::f03fd73356eec9947340ea0a5bea6bb5b2f7fd20:", "", false,
         aliceFingerprint},
        {"revoked", std::string(revokedListing), "", true, aliceFingerprint},
        {"not revoked", std::string(publicListing), "", true, std::nullopt},
        {"secret present", std::string(publicListing), secretListing, false, std::nullopt},
        {"two keys", std::string(publicListing) + std::string(secondKeyListing), "", false,
         std::nullopt},
        {"pub without fpr", "pub:-:255:22:5BEA6BB5B2F7FD20\n" + aliceSubkey, "", false,
         std::nullopt},
        {"pub alone", "pub\nfpr:::::::::F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20:", "", false,
         std::nullopt},
        {"short fpr", "pub:-:\nfpr::::::::F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20", "", false,
         std::nullopt},
        {"fpr not hexadecimal", "pub:-:\nfpr:::::::::F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD2Z:", "",
         false, std::nullopt},
        {"sec in the public listing", std::string(secretListing), "", false, std::nullopt},
        {"ssb in the public listing",
         std::string(publicListing) + "ssb:-:255:18:D5E13F316995AE14:1797418977::::::e::::::\n", "",
         false, std::nullopt},
        {"nothing", "", "", false, std::nullopt},
    };
    for (const ListingCase& row : cases) {
        EXPECT_EQ(GPGPublicKeyImporter::primaryKeyFingerprint(row.publicText, row.secretText,
                                                              row.requireRevoked),
                  row.fingerprint)
            << row.label;
    }
}

// Lends the characters out as bytes without a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Looks only at the direct entries of /tmp. The set has to be an ordered one, because
// std::ranges::includes in homesLeftSince needs both ranges sorted.
std::set<std::string> temporaryHomes() {
    std::set<std::string> homes;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        if (const std::string name = entry.path().filename().string(); name.starts_with("odgpg.")) {
            homes.insert(name);
        }
    }
    return homes;
}

// Other test processes may hold homes of their own for a moment, so only a home
// that stays is a leftover.
bool homesLeftSince(const std::set<std::string>& before) {
    // The steady clock does not jump when the system time is set, so the wait stays at about five
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        const auto now = temporaryHomes();
        // True when each current home was there before; homes that have gone since do not matter.
        // With before as {a, b}, a scan of {b} ends the wait, while {b, c} keeps it going because
        // of c.
        if (std::ranges::includes(before, now)) {
            return false;
        }
        // Checked after the scan, so there is at least one look, and a home removed during the
        // last pause is still seen to be gone.
        if (std::chrono::steady_clock::now() > deadline) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Takes a real key through validate and reads the result back with gpg. The key was generated in
// the shared home, yet it must still pass as a new one.
TEST(PublicKeyValidationTest, ReturnsTheArmoredExportOfOneNewPublicKey) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string fingerprint = home.generateKey("Vera <vera@example.org>");
    const std::string offered = home.exportPublicKey(fingerprint);
    const auto before = temporaryHomes();

    const auto validated =
        GPGPublicKeyImporter::validate(SharedTestHome::gnupg()->runner(), bytesOf(offered));
    // ASSERT ends the test here, because the lines below dereference the result.
    ASSERT_TRUE(validated.has_value()) << validated.error().message;
    EXPECT_TRUE(validated->view().starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
    EXPECT_TRUE(validated->view().ends_with("-----END PGP PUBLIC KEY BLOCK-----\n"));
    // show-only makes gpg list the keys in its input without storing them, so this check leaves
    // the keyring as it was.
    const auto shown = home.gpg({"--with-colons", "--import-options", "show-only", "--import"},
                                std::string(validated->view()));
    // The colons on both sides make the fingerprint match a whole field.
    EXPECT_NE(shown.out.find(":" + fingerprint + ":"), std::string::npos) << shown.out;
    EXPECT_FALSE(homesLeftSince(before));
}

// The fixed seed gives the same bytes on each run with a given standard library, so a failure can
// be repeated. The distribution draws int because the standard does not provide for character
// types there.
std::string randomBytes(std::size_t count) {
    std::mt19937 generator(20240917);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char& character : bytes) {
        character = static_cast<char>(byte(generator));
    }
    return bytes;
}

// The error domain shows how far validate got: the importer's own domain means that its checks
// refused the input, the other that the gpg run failed.
TEST(PublicKeyValidationTest, RejectsAnythingButOneNewPublicKey) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string first = home.generateKey("Rhea <rhea@example.org>");
    const std::string second = home.generateKey("Sven <sven@example.org>");
    struct Case {
        const char* label;
        std::string bytes;
        // The import itself fails for these, so gpg's runner reports them.
        const char* domain;
    };
    // A run of A is no key, just as random bytes are not, but it must get the importer's domain,
    // which shows that the length is checked before gpg sees the input. Two public keys in a row
    // import without an error, so the importer has to refuse them itself.
    const std::vector<Case> cases{
        {"empty", "", GPGPublicKeyImporter::errorDomain},
        {"too long", std::string(GPGPublicKeyImporter::maximumKeyLength + 1, 'A'),
         GPGPublicKeyImporter::errorDomain},
        {"two public keys", home.exportPublicKey(first) + home.exportPublicKey(second),
         GPGPublicKeyImporter::errorDomain},
        {"secret key", home.exportSecretKey(first), GPGMEHelper::errorDomain},
        {"random bytes", randomBytes(512), GPGMEHelper::errorDomain},
    };
    for (const Case& row : cases) {
        // Taken anew for each row, so a leftover home is charged to the row that made it.
        const auto before = temporaryHomes();
        const auto validated =
            GPGPublicKeyImporter::validate(SharedTestHome::gnupg()->runner(), bytesOf(row.bytes));
        ASSERT_FALSE(validated.has_value()) << row.label;
        EXPECT_EQ(validated.error().domain, row.domain) << row.label;
        EXPECT_FALSE(homesLeftSince(before)) << row.label;
    }
}

} // namespace
} // namespace ondrik
