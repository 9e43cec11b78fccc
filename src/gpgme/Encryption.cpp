/*
 * Encrypts and decrypts in memory through GPGME, with a context obtained for each call. Both
 * operations take the same path: wrap the input, make a bounded sink, run GPGME, ask
 * operationFailed, and only then take the sink's output. Encryption resolves the recipients and
 * the optional signer beforehand, so a missing key ends the call before any plaintext is handed
 * over. Keys, input and sink are held by local owners, so an early return releases them.
 */
#include "gpgme/BoundedOutput.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"

namespace ondrik {

namespace {

using namespace GPGMESupport;

// Ciphertext is about as long as the plaintext; armor adds a third and the line breaks.
std::size_t expectedCiphertextLength(std::size_t plaintextLength, bool armor) {
    // For 1,000,000 bytes, binary is 1,000,000 + 3,906 + 4,096 = 1,008,002; with armor it becomes
    // 1,344,000 + 21,000 + 4,096 = 1,369,096. One break per 48 bytes fits lines of 64 characters.
    // The result only sizes the first allocation, so a low estimate costs another copy, not a
    // failure.
    constexpr std::size_t framing = 4096;
    const std::size_t binary = plaintextLength + plaintextLength / 256 + framing;
    return armor ? binary / 3 * 4 + binary / 48 + framing : binary;
}

} // namespace

// The keys already found are released with the vector when a later one is missing.
Result<std::vector<KeyRef>>
GPGMEHelper::recipientKeys(gpgme_ctx_t context, const std::vector<std::string>& fingerprints) {
    std::vector<KeyRef> keys;
    keys.reserve(fingerprints.size());
    for (const auto& fingerprint : fingerprints) {
        auto key = lookUpKey(context, fingerprint, false, "Key not found: " + fingerprint);
        if (!key) {
            return fail(key.error());
        }
        keys.push_back(std::move(*key));
    }
    return keys;
}

// Encrypts to all the given keys and also signs when a signer is named. One recipient that cannot
// be found fails the whole call instead of being left out.
Result<SecureBytes> GPGMEHelper::encryptData(std::span<const std::uint8_t> plaintext,
                                             const std::vector<std::string>& recipientFingerprints,
                                             const std::optional<std::string>& signerFingerprint,
                                             bool armor) {
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    const auto& gpgme = library_.functions();
    gpgme.set_armor(context->get(), armor ? 1 : 0);
    auto recipients = recipientKeys(context->get(), recipientFingerprints);
    if (!recipients) {
        return fail(recipients.error());
    }
    // GPGME takes a null-terminated array of the keys.
    std::vector<gpgme_key_t> keyArray;
    keyArray.reserve(recipients->size() + 1);
    for (const auto& key : *recipients) {
        // These are borrowed pointers; recipients owns the keys and must stay alive until the
        // operation has returned.
        keyArray.push_back(key.get());
    }
    keyArray.push_back(nullptr);
    // Declared outside the branch so the key lives through the operation; left empty, it selects
    // encryption without a signature below.
    KeyRef signer;
    if (signerFingerprint) {
        auto found = lookUpKey(context->get(), *signerFingerprint, true, "Signing key not found");
        if (!found) {
            return fail(found.error());
        }
        signer = std::move(*found);
        // signers_add appends to the context's list, so clearing it first makes this key the only
        // signer.
        gpgme.signers_clear(context->get());
        gpgme.signers_add(context->get(), signer.get());
    }
    const DataPtr input = wrapInput(gpgme, plaintext);
    if (!input) {
        return fail(finishedWithoutResult());
    }
    auto sink = makeBoundedOutput(gpgme, expectedCiphertextLength(plaintext.size(), armor));
    if (!sink) {
        return fail(sink.error());
    }
    // No flags: GnuPG's own validity rules decide whether each key may be used.
    const auto flags = static_cast<gpgme_encrypt_flags_t>(0);
    const gpgme_error_t error = signer ? gpgme.op_encrypt_sign(context->get(), keyArray.data(),
                                                               flags, input.get(), sink->data.get())
                                       : gpgme.op_encrypt(context->get(), keyArray.data(), flags,
                                                          input.get(), sink->data.get());
    if (auto failure = operationFailed(gpgme, sink->state, error, "Encryption failed: ")) {
        return fail(*failure);
    }
    // Even an empty plaintext gives a ciphertext with some bytes, so an empty sink counts as a
    // failure although GPGME reported none.
    auto ciphertext = sink->state->length != 0 ? takeBoundedOutputData(sink->state) : std::nullopt;
    if (!ciphertext) {
        return fail(finishedWithoutResult());
    }
    return std::move(*ciphertext);
}

// Decrypts and verifies in one pass. The state and validity of a signature go into the result and
// do not become an error here, so callers must look at them before relying on the signer.
Result<GPGMEDecryptResult> GPGMEHelper::decryptData(std::span<const std::uint8_t> ciphertext) {
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    const auto& gpgme = library_.functions();
    const DataPtr input = wrapInput(gpgme, ciphertext);
    if (!input) {
        return fail(finishedWithoutResult());
    }
    // Plaintext is rarely longer than its ciphertext; a compressed message grows as it must.
    auto sink = makeBoundedOutput(gpgme, ciphertext.size());
    if (!sink) {
        return fail(sink.error());
    }
    const gpgme_error_t error =
        gpgme.op_decrypt_verify(context->get(), input.get(), sink->data.get());
    if (auto failure = operationFailed(gpgme, sink->state, error, "Decryption failed: ")) {
        return fail(*failure);
    }
    GPGMEDecryptResult result;
    // Unlike in encryptData, empty output is acceptable: decryptedData then simply keeps its
    // default.
    if (sink->state->length != 0) {
        result.decryptedData = takeBoundedOutputData(sink->state);
    }
    // The verification result belongs to the context, so what is needed is copied out before the
    // context goes.
    const gpgme_verify_result_t verification = gpgme.op_verify_result(context->get());
    if (verification != nullptr && verification->signatures != nullptr) {
        // Signatures form a linked list, and only the first one is reported.
        const gpgme_signature_t signature = verification->signatures;
        result.wasSigned = true;
        result.signatureState = signatureStateFrom(signature->summary, signature->status);
        result.signatureValid = signatureIsValid(signature->summary, signature->status);
        if (signature->fpr != nullptr) {
            // GPGME's fpr field holds a fingerprint or a key ID, so signerKeyID can be either.
            result.signerKeyID = signature->fpr;
        }
        result.signatureDate = timeFromEpoch(static_cast<std::int64_t>(signature->timestamp));
    }
    return result;
}

} // namespace ondrik
