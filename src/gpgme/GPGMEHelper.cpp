#include "gpgme/GPGMEHelper.h"

#include "gpgme/GPGMESupport.h"
#include "protocol/ConnectorErrorCode.h"

namespace ondrik {

GPGMEHelper::GPGMEHelper(const GPGMELibrary& library)
    : library_(library), engine_(library), keys_(library.functions()), runner_(engine_, keys_) {}

Result<ContextPtr> GPGMEHelper::createContext() {
    if (!isGPGMEAvailable()) {
        return fail(ConnectorErrorCodes::withCode(Error{errorDomain, 1, "GPGME not available"},
                                                  ConnectorErrorCode::gpgUnavailable));
    }
    // GPGME would run whatever lies at the engine's path now, and one it never read it would
    // first ask for its version without a time limit.
    if (!engine_.executablePath()) {
        return fail(unavailableEngineError());
    }
    const auto& gpgme = library_.functions();
    gpgme_ctx_t raw = nullptr;
    if (const gpgme_error_t error = gpgme.new_context(&raw); error != 0) {
        return fail(GPGMESupport::gpgmeErrorWithText(gpgme, error, "Failed to create context: "));
    }
    ContextPtr context(raw, ContextRelease(gpgme));
    if (const gpgme_error_t error = gpgme.set_protocol(context.get(), GPGME_PROTOCOL_OpenPGP);
        error != 0) {
        return fail(GPGMESupport::gpgmeErrorWithText(gpgme, error, "Failed to set protocol: "));
    }
    return context;
}

} // namespace ondrik
