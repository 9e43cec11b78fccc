#include "gpgme/BoundedOutput.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"

namespace ondrik {

using namespace GPGMESupport;

Result<std::optional<std::string>> GPGMEHelper::signWithMode(gpgme_sig_mode_t mode,
                                                             std::span<const std::uint8_t> data,
                                                             const std::string& signerFingerprint,
                                                             bool textMode) {
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    const auto& gpgme = library_.functions();
    // Every signature leaves as armored text, also the binary modes.
    gpgme.set_armor(context->get(), 1);
    if (textMode && gpgme.set_textmode != nullptr) {
        gpgme.set_textmode(context->get(), 1);
    }
    auto found = lookUpKey(context->get(), signerFingerprint, true, "Signing key not found");
    if (!found) {
        return fail(found.error());
    }
    KeyRef key = std::move(*found);
    gpgme.signers_clear(context->get());
    if (gpgme.signers_add(context->get(), key.get()) != 0) {
        return std::optional<std::string>();
    }
    const DataPtr input = wrapInput(gpgme, data);
    if (!input) {
        return std::optional<std::string>();
    }
    auto sink = makeBoundedOutput(gpgme);
    if (!sink) {
        return fail(sink.error());
    }
    const gpgme_error_t error = gpgme.op_sign(context->get(), input.get(), sink->data.get(), mode);
    key.reset();
    if (auto failure = operationFailed(gpgme, sink->state, error, "Signing failed: ")) {
        return fail(*failure);
    }
    // gpg's bytes as they are: a cleartext signature of Latin-1 text is not UTF-8.
    const auto signature = takeBoundedOutputData(sink->state);
    if (!signature || signature->empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(signature->view());
}

Result<std::optional<std::string>>
GPGMEHelper::createDetachedSignature(std::span<const std::uint8_t> data,
                                     const std::string& signer) {
    return signWithMode(GPGME_SIG_MODE_DETACH, data, signer, false);
}

Result<std::optional<std::string>>
GPGMEHelper::createDetachedTextSignature(std::span<const std::uint8_t> data,
                                         const std::string& signer) {
    return signWithMode(GPGME_SIG_MODE_DETACH, data, signer, true);
}

Result<std::optional<std::string>> GPGMEHelper::clearSignData(std::span<const std::uint8_t> data,
                                                              const std::string& signer) {
    return signWithMode(GPGME_SIG_MODE_CLEAR, data, signer, false);
}

Result<std::optional<std::string>> GPGMEHelper::opaqueSignData(std::span<const std::uint8_t> data,
                                                               const std::string& signer) {
    return signWithMode(GPGME_SIG_MODE_NORMAL, data, signer, false);
}

Result<std::optional<std::string>>
GPGMEHelper::createDetachedSignatureForData(std::span<const std::uint8_t> data,
                                            const std::string& email) {
    auto key = findKeyForEmail(email, true);
    if (!key) {
        return fail(key.error());
    }
    if (!*key) {
        return fail(Error{errorDomain, 2, "No secret key found for " + email});
    }
    return createDetachedSignature(data, (*key)->fingerprint);
}

} // namespace ondrik
