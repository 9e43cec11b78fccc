#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMEOperations.h"

namespace ondrik {

Result<ContextPtr> GPGMEHelper::createContext() {
    if (!isGPGMEAvailable()) {
        return fail(Error{errorDomain, 1, "GPGME not available"});
    }
    // GPGME would run whatever lies at the engine's path now, and one it never read it would
    // first ask for its version without a time limit.
    if (!gpgExecutablePath()) {
        return fail(Error{errorDomain, engineUnavailable, "The GnuPG executable is unavailable."});
    }
    const auto& gpgme = functions();
    gpgme_ctx_t raw = nullptr;
    if (const gpgme_error_t error = gpgme.new_context(&raw); error != 0) {
        return fail(GPGMEOperations::gpgmeErrorWithText(error, "Failed to create context: "));
    }
    ContextPtr context(raw);
    if (const gpgme_error_t error = gpgme.set_protocol(context.get(), GPGME_PROTOCOL_OpenPGP);
        error != 0) {
        return fail(GPGMEOperations::gpgmeErrorWithText(error, "Failed to set protocol: "));
    }
    return context;
}

} // namespace ondrik
