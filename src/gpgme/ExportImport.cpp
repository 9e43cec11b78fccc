/*
 * Moves public keys out of and into the GnuPG keyring through GPGME, with a new context for each
 * call. Export collects armored text in a bounded sink and returns it. Import hands the bytes to
 * GPGME, empties the key cache and returns the first fingerprint GPGME reports.
 */
#include "gpgme/BoundedOutput.h"
#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"
#include "gpgme/KeyringLock.h"

namespace ondrik {

using namespace GPGMESupport;

Result<std::optional<std::string>> GPGMEHelper::exportPublicKey(const std::string& pattern) {
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    const auto& gpgme = library_.functions();
    gpgme.set_armor(context->get(), 1);
    auto sink = makeBoundedOutput(gpgme);
    if (!sink) {
        return fail(sink.error());
    }
    const gpgme_error_t error =
        gpgme.op_export(context->get(), pattern.c_str(), 0, sink->data.get());
    if (auto failure = operationFailed(gpgme, sink->state, error, "Export failed: ")) {
        return fail(*failure);
    }
    // An export that succeeds but writes nothing is no error: the empty optional lets the caller
    // tell it from a failed run.
    if (sink->state->length == 0) {
        return std::optional<std::string>();
    }
    return boundedOutputText(sink->state);
}

Result<std::string> GPGMEHelper::importPublicKey(std::span<const std::uint8_t> data) {
    const auto& gpgme = library_.functions();
    // Both are checked before anything runs: an import without its result function would change
    // the keyring and leave no fingerprint to return.
    if (gpgme.op_import == nullptr || gpgme.op_import_result == nullptr) {
        return fail(Error{errorDomain, 1, "Import functions not available"});
    }
    // gpg tells GPGME nothing while it waits for a lock; asked first, a held lock is said at
    // once rather than after the request's whole time limit.
    if (const auto home = GPGEnvironment::gnupgHome()) {
        if (const auto lock = KeyringLock::heldIn(*home)) {
            return fail(lock->error());
        }
    }
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    gpgme_data_t raw = nullptr;
    // The last argument, 1, makes GPGME copy the bytes, so its buffer does not depend on the
    // caller's span.
    if (const gpgme_error_t error = gpgme.data_new_from_mem(
            &raw, reinterpret_cast<const char*>(data.data()), data.size(), 1);
        error != 0) {
        return fail(gpgmeError(error, "Failed to create data buffer for import"));
    }
    DataPtr input(raw, DataRelease(gpgme));
    const gpgme_error_t error = gpgme.op_import(context->get(), input.get());
    input.reset();
    // Comes before the error check, because a failed import may still have changed some keys.
    keys_.forgetAll();
    if (error != 0) {
        return fail(gpgmeErrorWithText(gpgme, error, "Import failed: "));
    }
    const gpgme_import_result_t result = gpgme.op_import_result(context->get());
    if (result == nullptr) {
        return fail(Error{errorDomain, 2, "No keys were imported"});
    }
    if (result->imports != nullptr && result->imports->fpr != nullptr) {
        logLine("Imported a public key");
        logLine("Import stats - considered: " + std::to_string(result->considered) +
                ", imported: " + std::to_string(result->imported) +
                ", unchanged: " + std::to_string(result->unchanged));
        // The result belongs to the context, so the fingerprint is copied before the context goes.
        return std::string(result->imports->fpr);
    }
    // Both counts must be at least 1 to get past this: considered 1 with unchanged 0 fails here,
    // while 1 and 1 goes on, still without a fingerprint.
    if (result->considered < 1 || result->unchanged < 1) {
        return fail(Error{errorDomain, 2, "No keys were imported"});
    }
    // The key was already present, and GnuPG named none.
    logLine("Key already in keyring (unchanged)");
    return fail(finishedWithoutResult());
}

} // namespace ondrik
