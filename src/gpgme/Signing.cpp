/*
 * Signs a byte span with one chosen key through GPGME and returns the armored result. The order is
 * fixed: armor and text mode are set on the context, the key is looked up and made its signer, and
 * only then does the operation run, writing into a bounded sink. Any step that fails ends the call
 * with an error.
 */
#include "gpgme/BoundedOutput.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"

namespace ondrik {

namespace {

using namespace GPGMESupport;

gpgme_sig_mode_t modeOf(SignatureKind kind) {
    switch (kind) {
    case SignatureKind::detached:
    case SignatureKind::detachedText:
        return GPGME_SIG_MODE_DETACH;
    case SignatureKind::clearSigned:
        return GPGME_SIG_MODE_CLEAR;
    case SignatureKind::opaque:
        break;
    }
    return GPGME_SIG_MODE_NORMAL;
}

} // namespace

Result<std::string> GPGMEHelper::sign(SignatureKind kind, std::span<const std::uint8_t> data,
                                      const std::string& signer) {
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    const auto& gpgme = library_.functions();
    // Every signature leaves as armored text, also the binary modes.
    gpgme.set_armor(context->get(), 1);
    // modeOf gives both detached kinds the same mode, so this flag alone makes gpg sign over
    // canonical line endings.
    if (kind == SignatureKind::detachedText && gpgme.set_textmode != nullptr) {
        gpgme.set_textmode(context->get(), 1);
    }
    auto found = lookUpKey(context->get(), signer, true, "Signing key not found");
    if (!found) {
        return fail(found.error());
    }
    KeyRef key = std::move(*found);
    // The signer list is emptied first so that the key just found is the sole signer.
    gpgme.signers_clear(context->get());
    if (gpgme.signers_add(context->get(), key.get()) != 0) {
        return fail(finishedWithoutResult());
    }
    const DataPtr input = wrapInput(gpgme, data);
    if (!input) {
        return fail(finishedWithoutResult());
    }
    auto sink = makeBoundedOutput(gpgme);
    if (!sink) {
        return fail(sink.error());
    }
    const gpgme_error_t error =
        gpgme.op_sign(context->get(), input.get(), sink->data.get(), modeOf(kind));
    key.reset();
    if (auto failure = operationFailed(gpgme, sink->state, error, "Signing failed: ")) {
        return fail(*failure);
    }
    // gpg's bytes as they are: a cleartext signature of Latin-1 text is not UTF-8.
    const auto signature = takeBoundedOutputData(sink->state);
    // A sink without bytes is a failure even when op_sign reported success.
    if (!signature || signature->empty()) {
        return fail(finishedWithoutResult());
    }
    return std::string(signature->view());
}

} // namespace ondrik
