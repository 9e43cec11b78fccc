/*
 * Runs pairs of GPGME summary bits and status codes through signatureStateFrom and
 * signatureIsValid. The two answers are checked separately because the state does not settle
 * validity: a revoked key gives the revoked state with status 0 and with GPG_ERR_CERT_REVOKED, but
 * is valid only in the first case.
 */
#include "gpgme/GPGMEVerification.h"

#include <gpgme.h>
#include <gtest/gtest.h>
#include <vector>

namespace ondrik {
namespace {

struct StateCase {
    unsigned summary;
    unsigned status;
    std::int64_t state;
    bool valid;
};

TEST(GPGMEVerificationTest, EvaluatesTheSignatureStateRowsInOrder) {
    const unsigned valid = GPGME_SIGSUM_VALID;
    const unsigned green = GPGME_SIGSUM_GREEN;
    // Several rows set competing bits to pin down which wins: an error beats red, red beats an
    // expired or revoked key, and revoked beats expired. SYS_ERROR with RED is therefore an error,
    // not a bad signature. A summary of 0 leaves the decision to the status: 0 is good, 8 is bad.
    const std::vector<StateCase> cases{
        {valid | green, 0, signatureStateGood, true},
        {0, 0, signatureStateGood, true}, // good signature, key not certified
        {GPGME_SIGSUM_KEY_MISSING, 9, signatureStateError, false},
        {GPGME_SIGSUM_SYS_ERROR | GPGME_SIGSUM_RED, 0, signatureStateError, false},
        {GPGME_SIGSUM_RED, 8, signatureStateBad, false},
        {0, 8, signatureStateBad, false},
        {GPGME_SIGSUM_KEY_REVOKED, 0, signatureStateRevoked, true},
        {green | GPGME_SIGSUM_KEY_REVOKED | GPGME_SIGSUM_KEY_EXPIRED, 1, signatureStateRevoked,
         true},
        {GPGME_SIGSUM_SIG_EXPIRED | green, 0, signatureStateExpired, true},
        {GPGME_SIGSUM_KEY_EXPIRED, 0, signatureStateExpired, true},
        // As GPGME reports a genuine signature by a key expired or revoked since, and the same
        // key's signature over content that no longer matches.
        {GPGME_SIGSUM_KEY_EXPIRED, GPG_ERR_KEY_EXPIRED, signatureStateExpired, false},
        {GPGME_SIGSUM_KEY_REVOKED, GPG_ERR_CERT_REVOKED, signatureStateRevoked, false},
        {GPGME_SIGSUM_RED | GPGME_SIGSUM_KEY_EXPIRED, GPG_ERR_BAD_SIGNATURE, signatureStateBad,
         false},
        {GPGME_SIGSUM_RED | GPGME_SIGSUM_KEY_REVOKED, GPG_ERR_BAD_SIGNATURE, signatureStateBad,
         false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(signatureStateFrom(test.summary, test.status), test.state)
            << std::hex << test.summary << " " << test.status;
        EXPECT_EQ(signatureIsValid(test.summary, test.status), test.valid)
            << std::hex << test.summary << " " << test.status;
    }
}

} // namespace
} // namespace ondrik
