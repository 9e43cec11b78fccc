/*
 * Checks two pieces of advice given to the user: why a revocation certificate may not be sent, and
 * why a key that was named could not be located.
 */
#include "client/KeyChangeAdvice.h"

#include <gtest/gtest.h>
#include <string>

namespace ondrik {
namespace {

TEST(KeyChangeAdviceTest, ACertificateIsCheckedForWhatTheConnectorWouldRefuse) {
    // The limit is inclusive: 1048576 bytes pass and one more is refused. The colon counts only
    // directly at the start of a line, be it the first line or one after a line break, so "see
    // :-----BEGIN" passes. The run of "x" passes too, so a certificate need not be armored.
    const struct {
        const char* name;
        std::string certificate;
        // Empty when the certificate may be sent.
        std::string refusal;
    } cases[] = {
        {"empty", "", "revoke.rev is empty; it must hold the revocation certificate."},
        {"at the limit", std::string(KeyChangeAdvice::largestCertificate, 'x'), ""},
        {"over the limit", std::string(KeyChangeAdvice::largestCertificate + 1, 'x'),
         "revoke.rev is larger than a revocation certificate may be: at most 1048576 bytes."},
        {"guarded first line", ":-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n",
         "revoke.rev still has gpg's colon in front of its \"-----BEGIN PGP PUBLIC KEY "
         "BLOCK-----\" line; remove the colon at the start of that line, as gpg's note in the "
         "file explains, and try again."},
        {"guarded later line", "note\r\n:-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n",
         "revoke.rev still has gpg's colon in front of its \"-----BEGIN PGP PUBLIC KEY "
         "BLOCK-----\" line; remove the colon at the start of that line, as gpg's note in the "
         "file explains, and try again."},
        {"colon inside a line", "see :-----BEGIN PGP PUBLIC KEY BLOCK-----\n", ""},
        {"armor without the colon", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n", ""},
    };
    for (const auto& check : cases) {
        SCOPED_TRACE(check.name);
        const auto checked =
            KeyChangeAdvice::checkCertificate("revoke.rev", SecureBytes(check.certificate));
        // A passed check becomes an empty string, so one comparison catches a wrong text, a
        // missing refusal and an unexpected one.
        EXPECT_EQ(checked ? std::string() : checked.error().message, check.refusal);
        EXPECT_TRUE(checked || checked.error().domain == KeyChangeAdvice::errorDomain);
    }
}

TEST(KeyChangeAdviceTest, OnlyAKeyTheConnectorLocatesByIsExplained) {
    Key key;
    key.fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    key.keyID = "89ABCDEF01234567";
    EXPECT_EQ(KeyChangeAdvice::unlocatedKey("alice@example.org", {key}), "");
    // Fifteen digits are one short of a long key ID, and no key is listed either, so there is
    // nothing to explain.
    EXPECT_EQ(KeyChangeAdvice::unlocatedKey("9ABCDEF01234567", {}), "");
    // Spaces and case do not count: the pattern reads as 89ABCDEF01234567, the key ID above. The
    // key was never given a secret key, which is what the advice explains.
    EXPECT_EQ(KeyChangeAdvice::unlocatedKey("89ab cdef 0123 4567", {key}),
              "Only the public key of 0123456789ABCDEF0123456789ABCDEF01234567 is in the "
              "keyring, so its private key cannot be changed here; name a key whose private key "
              "you hold (list-keys marks it [secret]).");
}

} // namespace
} // namespace ondrik
