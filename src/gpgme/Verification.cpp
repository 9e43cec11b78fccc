/*
 * Checks signatures through GPGME and turns its summary flags and status code into a validity flag
 * and a state. verify sends detached kinds to verifyDetached and the others to verifyMessage,
 * which also returns the signed content. Both run the operation on a context and then have
 * judgeFirstSignature read the result from that same context. An operation that fails yields a
 * verification in the error state, built by failedCall.
 */
#include "gpgme/BoundedOutput.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"

#include <cstdio>

namespace ondrik {

namespace {

using namespace GPGMESupport;

// Both signatureStateFrom and signatureIsValid let these three flags overrule VALID and GREEN.
constexpr unsigned red = GPGME_SIGSUM_RED;
constexpr unsigned keyMissing = GPGME_SIGSUM_KEY_MISSING;
constexpr unsigned systemError = GPGME_SIGSUM_SYS_ERROR;

std::string hex(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

// The error may be nullopt, as when wrapInput gives nothing; the state alone then tells of the
// failure.
GPGMEVerification failedCall(std::optional<Error> error) {
    GPGMEVerification verification;
    verification.state = signatureStateError;
    verification.error = std::move(error);
    return verification;
}

// Fills the verdict from the first signature GPGME reports; false when there is none.
bool judgeFirstSignature(const GPGMEFunctions& gpgme, gpgme_ctx_t context,
                         GPGMEVerification& verification, const char* statusLabel,
                         const char* failureLabel) {
    // GPGME owns the result and keeps it until the context's next operation, so it must be read
    // before the context is used again or released. Returning false here leaves the verification
    // as the caller made it.
    const gpgme_verify_result_t result = gpgme.op_verify_result(context);
    if (result == nullptr || result->signatures == nullptr) {
        return false;
    }
    const gpgme_signature_t signature = result->signatures;
    verification.valid = signatureIsValid(signature->summary, signature->status);
    verification.state = signatureStateFrom(signature->summary, signature->status);
    logLine(std::string(statusLabel) + " status=" + std::to_string(signature->status) + " (" +
            gpgme.strerror(signature->status) + "), summary=0x" + hex(signature->summary));
    if (!verification.valid) {
        logLine(std::string(failureLabel) + gpgme.strerror(signature->status));
    }
    // GPGME may give a fingerprint or just a key ID here, so the length varies.
    if (signature->fpr != nullptr) {
        verification.signerKeyID = signature->fpr;
    }
    verification.signatureDate = timeFromEpoch(static_cast<std::int64_t>(signature->timestamp));
    return true;
}

} // namespace

// A signature gpg calls good but made by a key that has since expired or been revoked carries a
// non-zero status without VALID or GREEN; only a RED summary says the content does not match,
// so the key's fate is asked before the catch-all.
std::int64_t signatureStateFrom(unsigned summary, unsigned status) {
    // Without the key, or after a system error, nothing was proved either way, so this comes
    // before every verdict on the signature.
    if ((summary & (keyMissing | systemError)) != 0) {
        return signatureStateError;
    }
    // Must precede the revoked and expired tests: RED together with KEY_REVOKED is bad, not
    // revoked.
    if ((summary & red) != 0) {
        return signatureStateBad;
    }
    if ((summary & GPGME_SIGSUM_KEY_REVOKED) != 0) {
        return signatureStateRevoked;
    }
    if ((summary & (GPGME_SIGSUM_KEY_EXPIRED | GPGME_SIGSUM_SIG_EXPIRED)) != 0) {
        return signatureStateExpired;
    }
    // Catches a failure that no flag explains: summary 0 with a non-zero status is bad, while
    // summary 0 with status 0 falls through to good.
    if ((summary & (GPGME_SIGSUM_VALID | GPGME_SIGSUM_GREEN)) == 0 && status != 0) {
        return signatureStateBad;
    }
    return signatureStateGood;
}

// Decided apart from the state: KEY_EXPIRED with a non-zero status gives false here and expired in
// signatureStateFrom. Status 0 is enough without VALID or GREEN, since a good signature by a key
// of unknown validity has neither.
bool signatureIsValid(unsigned summary, unsigned status) {
    if ((summary & (red | keyMissing | systemError)) != 0) {
        return false;
    }
    return (summary & (GPGME_SIGSUM_VALID | GPGME_SIGSUM_GREEN)) != 0 || status == 0;
}

// nullopt does not mean success: a failed call may carry no error, or one with an empty message.
std::optional<std::string> GPGMEVerification::errorMessage() const {
    if (!error || error->message.empty()) {
        return std::nullopt;
    }
    return error->message;
}

GPGMEVerification GPGMEHelper::verify(SignatureKind kind, std::span<const std::uint8_t> data,
                                      std::span<const std::uint8_t> signature) {
    switch (kind) {
    case SignatureKind::detached:
    case SignatureKind::detachedText:
        // The order turns round here, signature first; both spans have the same type, so the
        // compiler would not notice a swap.
        return verifyDetached(signature, data);
    case SignatureKind::clearSigned:
    case SignatureKind::opaque:
        break;
    }
    // gpg reads a clear-signed message as it reads an opaque one.
    return verifyMessage(data);
}

GPGMEVerification GPGMEHelper::verifyMessage(std::span<const std::uint8_t> message) {
    auto context = createContext();
    if (!context) {
        return failedCall(context.error());
    }
    const auto& gpgme = library_.functions();
    const DataPtr input = wrapInput(gpgme, message);
    if (!input) {
        return failedCall(std::nullopt);
    }
    auto sink = makeBoundedOutput(gpgme);
    if (!sink) {
        return failedCall(sink.error());
    }
    // No separate signed data is passed, so GPGME takes the content out of the message and writes
    // it to the sink.
    const gpgme_error_t error =
        gpgme.op_verify(context->get(), input.get(), nullptr, sink->data.get());
    if (auto failure = operationFailed(gpgme, sink->state, error, "Verification failed: ")) {
        return failedCall(*failure);
    }
    GPGMEVerification verification;
    if (!judgeFirstSignature(gpgme, context->get(), verification, "Signature",
                             "Signature verification failed - status indicates: ")) {
        logLine("No signature result or signatures found");
    }
    // The content is handed back whatever the verdict, so a caller can show
    // what a bad signature claimed to cover; a signed message may hold any bytes.
    if (auto content = takeBoundedOutputData(sink->state); content && !content->empty()) {
        verification.extractedContent = std::string(content->view());
    }
    return verification;
}

GPGMEVerification GPGMEHelper::verifyDetached(std::span<const std::uint8_t> signature,
                                              std::span<const std::uint8_t> data) {
    auto context = createContext();
    if (!context) {
        return failedCall(context.error());
    }
    const auto& gpgme = library_.functions();
    const DataPtr signatureData = wrapInput(gpgme, signature);
    // The data is wrapped only once the signature has been, so one check covers both.
    const DataPtr signedData = signatureData ? wrapInput(gpgme, data) : DataPtr();
    if (!signatureData || !signedData) {
        return failedCall(std::nullopt);
    }
    const gpgme_error_t error =
        gpgme.op_verify(context->get(), signatureData.get(), signedData.get(), nullptr);
    // There is no sink in a detached check, hence no output state to weigh, just GPGME's own
    // error.
    if (error != 0) {
        return failedCall(gpgmeErrorWithText(gpgme, error, "Verification failed: "));
    }
    GPGMEVerification verification;
    if (!judgeFirstSignature(gpgme, context->get(), verification, "Detached sig",
                             "Detached signature verification failed - ")) {
        logLine("No signature result found for detached verification");
    }
    return verification;
}

} // namespace ondrik
