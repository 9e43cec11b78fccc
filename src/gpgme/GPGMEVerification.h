#pragma once

#include "platform/Result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ondrik {

// Signature states as the engine bridge reports them.
enum GPGMESignatureState : std::int64_t {
    signatureStateNone = 0,
    signatureStateGood = 1,
    // A name of the wire format that the rules over GPGME's results never give.
    signatureStateGoodUntrusted = 3,
    signatureStateExpired = 4,
    signatureStateRevoked = 5,
    signatureStateBad = 6,
    signatureStateError = 7,
};

// The outcome of one verification: the verdict on the first signature, why,
// and what GPGME reported about it. A failed verification call has state 7
// and carries its error.
struct GPGMEVerification {
    bool valid = false;
    std::int64_t state = signatureStateNone;
    std::optional<std::string> extractedContent;
    std::optional<std::string> signerKeyID;
    std::optional<std::chrono::sys_seconds> signatureDate;
    std::optional<Error> error;

    // The error text as the request handler passes it on, or nullopt.
    std::optional<std::string> errorMessage() const;
};

// The state and verdict rules over GPGME's summary bits and status.
std::int64_t signatureStateFrom(unsigned summary, unsigned status);
bool signatureIsValid(unsigned summary, unsigned status);

} // namespace ondrik
