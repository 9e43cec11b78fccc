/*
 * Pins the exact text that ClientText makes of dates, verdicts, keys and strings taken from the
 * keyring. Small builders supply one key and variations of it, and the tests compare whole texts
 * or search for the part that matters. The tests share no mutable state, so they do not depend on
 * their order.
 */
#include "client/ClientText.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace ondrik {
namespace {

TEST(ClientTextTest, TimesAreUtcAndOutOfRangeOnesStayReadable) {
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "2001-01-01"},
        {-978'307'200, "1970-01-01"},
        {-0.5, "2000-12-31"},
        {1e300, "1e+300 seconds after 2001-01-01 00:00:00 UTC"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ClientText::date(ConnectorDate{test.seconds}), test.expected);
    }
    EXPECT_EQ(ClientText::timestamp(std::chrono::sys_seconds(std::chrono::seconds(978'307'199))),
              "2000-12-31 23:59:59 UTC");
}

// The start of 2001 as Unix seconds, which is the zero of ConnectorDate.
constexpr std::chrono::sys_seconds referenceDate{std::chrono::seconds(978'307'200)};

Key aliceKey() {
    Key key;
    key.fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    key.keyID = "89ABCDEF01234567";
    key.userIDs = {"Alice <alice@example.org>", "Alice Work <alice@work.example>"};
    key.canEncrypt = true;
    key.validity = 4;
    key.creationDate = referenceDate;
    return key;
}

// Validity is 0 where aliceKey has 4. The signature state stays valid, and this difference alone
// moves the verdict from good to uncertified.
Key uncertifiedKey() {
    Key key = aliceKey();
    key.validity = 0;
    return key;
}

// One day after the reference date gives the 2001-01-02 in the expected sentence.
Key expiredKey() {
    Key key = aliceKey();
    key.expirationDate = referenceDate + std::chrono::days(1);
    return key;
}

// A plain pointer, so the literals joined to it below carry the s suffix: two char pointers cannot
// be added.
constexpr const char* alice = "\"Alice <alice@example.org>\" "
                              "(0123456789ABCDEF0123456789ABCDEF01234567), made 2001-01-01 "
                              "00:00:00 UTC.";

TEST(ClientTextTest, TheVerdictIsOneLineNamingThePrimaryUserIDAndTheFingerprint) {
    using namespace std::string_literals;
    const struct {
        const char* label;
        SignatureState state;
        ClientText::SignatureVerdict verdict;
        std::optional<Key> signer;
        std::string expected;
    } cases[] = {
        {"good", SignatureState::valid, ClientText::SignatureVerdict::good, aliceKey(),
         "Good signature: signed by "s + alice + "\n"},
        {"uncertified", SignatureState::valid, ClientText::SignatureVerdict::uncertified,
         uncertifiedKey(),
         "Good signature from a key that nothing you trust certifies: signed by "s + alice +
             " Check its fingerprint with its owner, then certify it: gpg --quick-sign-key "
             "0123456789ABCDEF0123456789ABCDEF01234567\n"},
        {"expired key", SignatureState::validExpiredKey, ClientText::SignatureVerdict::expiredKey,
         expiredKey(),
         "Good signature, by a key that has since expired: signed by "s + alice +
             " The key expired on 2001-01-02.\n"},
        {"revoked", SignatureState::validRevokedKey, ClientText::SignatureVerdict::revokedKey,
         aliceKey(),
         "Signature NOT valid, the key has since been revoked: signed by "s + alice + "\n"},
        {"missing key", SignatureState::keyMissing, ClientText::SignatureVerdict::missingKey,
         std::nullopt,
         "Signature NOT checked: signed by key 89ABCDEF01234567, which is not in your keyring, "
         "made 2001-01-01 00:00:00 UTC. Fetch the key 89ABCDEF01234567 (gpg --recv-keys "
         "89ABCDEF01234567, or from its owner) and import it: ondrik-gpg-client import FILE\n"},
        {"GnuPG failed", SignatureState::notChecked, ClientText::SignatureVerdict::notChecked,
         aliceKey(), "Signature NOT checked, GnuPG could not check it: signed by "s + alice + "\n"},
        {"bad", SignatureState::invalid, ClientText::SignatureVerdict::bad, aliceKey(),
         "BAD signature, the content does not match it: signed by "s + alice + "\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        // The signer's key ID is given in every row, but the text falls back to it where there is
        // no Key, as in the missing key row.
        const Verdict verdict{test.state, "89ABCDEF01234567", std::nullopt, referenceDate,
                              test.signer};
        EXPECT_EQ(ClientText::verdictOf(verdict), test.verdict);
        EXPECT_EQ(ClientText::verdict(verdict), test.expected);
    }
    EXPECT_EQ(ClientText::verdict(Verdict{}), "The message is not signed.\n");
}

TEST(ClientTextTest, TextFromTheKeyringCannotControlTheTerminal) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Mallory \x1B]0;pwned\a\x1B[2K\rTrusted Bank",
         "Mallory \\x1B]0;pwned\\x07\\x1B[2K\\x0DTrusted Bank"},
        {"line\nbreak\tand DEL\x7F", "line\\x0Abreak\\x09and DEL\\x7F"},
        {"J\xC3\xBCrgen \xE2\x80\xAE"
         "evil",
         "J\xC3\xBCrgen \\u{202E}evil"},
        {"C1 \xC2\x9B"
         "31m",
         "C1 \\u{009B}31m"},
        {"broken \xC3(", "broken \\xC3("},
        {"zero\xE2\x80\x8Bwidth", "zero\\u{200B}width"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ClientText::shown(test.text), test.shown);
    }
    auto usable = aliceKey();
    usable.userIDs = {cases[0].text};
    // A revoked key's user IDs, and a state word a newer connector may send.
    auto revoked = aliceKey();
    revoked.userIDs = {};
    revoked.isRevoked = true;
    revoked.otherUserIDs = {{cases[0].text, cases[0].text}};
    // The listing takes keyring text from userIDs and, for the revoked key, from otherUserIDs.
    // Both strings of that pair hold escape bytes, so neither may be printed raw.
    for (const Key& key : {usable, revoked}) {
        const std::string listed = ClientText::key(key);
        EXPECT_EQ(listed.find('\x1B'), std::string::npos) << listed;
        EXPECT_NE(listed.find(cases[0].shown), std::string::npos) << listed;
    }
}

TEST(ClientTextTest, KeysShowTheirValidityAndRecipientsWhyGnuPGRefusesThem) {
    auto key = aliceKey();
    key.validity = 0;
    key.hasSecretKey = true;
    EXPECT_EQ(ClientText::key(key), "pub   /0  created 2001-01-01 [secret] [encrypt]\n"
                                    "      0123456789ABCDEF0123456789ABCDEF01234567\n"
                                    "uid   [unknown] Alice <alice@example.org>\n"
                                    "uid   [unknown] Alice Work <alice@work.example>\n");
    EXPECT_NE(ClientText::unusableRecipient(key).find(
                  "is not valid in your keyring, so GnuPG does not encrypt to it"),
              std::string::npos);
    EXPECT_NE(ClientText::unusableRecipient(key).find("gpg --quick-sign-key " + key.fingerprint),
              std::string::npos);
    // Validity goes back to 4 before isExpired is set, so the last message can come only from the
    // expiry, although canEncrypt is still true.
    key.validity = 4;
    EXPECT_EQ(ClientText::unusableRecipient(key), "");
    key.isExpired = true;
    EXPECT_NE(ClientText::unusableRecipient(key).find("cannot encrypt"), std::string::npos);
}

} // namespace
} // namespace ondrik
