/*
 * Looks up GPGME's functions by name in an already open library and keeps them as typed pointers,
 * so the code needs GPGME's header to build but not the library itself. resolve fills the table
 * without reporting what it failed to find; hasRequiredEntryPoints then tells whether the table is
 * complete enough to use. The pointers stay usable only while the library remains loaded.
 */
#include "gpgme/GPGMEFunctions.h"

#include <dlfcn.h>

namespace ondrik {

namespace {

// The target's type sets the cast and dlsym returns an untyped address, so the compiler cannot
// notice a name paired with the wrong field; the call would then go through a wrong signature. A
// name the library lacks stores null.
template <class Function> void resolveInto(void* library, const char* name, Function& target) {
    target = reinterpret_cast<Function>(dlsym(library, name));
}

} // namespace

GPGMEFunctions GPGMEFunctions::resolve(void* library) {
    GPGMEFunctions functions;
    resolveInto(library, "gpgme_check_version", functions.check_version);
    resolveInto(library, "gpgme_new", functions.new_context);
    resolveInto(library, "gpgme_release", functions.release);
    resolveInto(library, "gpgme_set_protocol", functions.set_protocol);
    resolveInto(library, "gpgme_set_armor", functions.set_armor);
    resolveInto(library, "gpgme_set_textmode", functions.set_textmode);
    resolveInto(library, "gpgme_set_keylist_mode", functions.set_keylist_mode);
    resolveInto(library, "gpgme_data_new_from_mem", functions.data_new_from_mem);
    resolveInto(library, "gpgme_data_new_from_cbs", functions.data_new_from_cbs);
    resolveInto(library, "gpgme_data_release", functions.data_release);
    // Not in the required list below, so it may be null in a table that passed the check, as may
    // op_decrypt, op_decrypt_result and set_engine_info; test these before calling them.
    resolveInto(library, "gpgme_data_set_flag", functions.data_set_flag);
    resolveInto(library, "gpgme_op_keylist_start", functions.op_keylist_start);
    resolveInto(library, "gpgme_op_keylist_next", functions.op_keylist_next);
    resolveInto(library, "gpgme_op_keylist_end", functions.op_keylist_end);
    resolveInto(library, "gpgme_key_unref", functions.key_unref);
    resolveInto(library, "gpgme_key_ref", functions.key_ref);
    resolveInto(library, "gpgme_signers_add", functions.signers_add);
    resolveInto(library, "gpgme_signers_clear", functions.signers_clear);
    resolveInto(library, "gpgme_op_sign", functions.op_sign);
    resolveInto(library, "gpgme_op_encrypt", functions.op_encrypt);
    resolveInto(library, "gpgme_op_encrypt_sign", functions.op_encrypt_sign);
    resolveInto(library, "gpgme_op_decrypt", functions.op_decrypt);
    resolveInto(library, "gpgme_op_decrypt_verify", functions.op_decrypt_verify);
    resolveInto(library, "gpgme_op_decrypt_result", functions.op_decrypt_result);
    resolveInto(library, "gpgme_op_verify", functions.op_verify);
    resolveInto(library, "gpgme_op_verify_result", functions.op_verify_result);
    resolveInto(library, "gpgme_op_export", functions.op_export);
    resolveInto(library, "gpgme_op_import", functions.op_import);
    resolveInto(library, "gpgme_op_import_result", functions.op_import_result);
    resolveInto(library, "gpgme_strerror", functions.strerror);
    resolveInto(library, "gpgme_get_engine_info", functions.get_engine_info);
    resolveInto(library, "gpgme_set_engine_info", functions.set_engine_info);
    resolveInto(library, "gpgme_get_dirinfo", functions.get_dirinfo);
    return functions;
}

// Tests a subset of what resolve looks up, without calling into the library. An entry point that
// code begins to call unconditionally has to be added here, or a library without it passes and the
// call goes through a null pointer.
bool GPGMEFunctions::hasRequiredEntryPoints() const {
    // Function pointers of different signatures cannot share an array, so each is reduced to its
    // address, which serves only for the null test. POSIX systems with dlsym allow this
    // conversion.
    const void* required[] = {
        reinterpret_cast<const void*>(check_version),
        reinterpret_cast<const void*>(new_context),
        reinterpret_cast<const void*>(release),
        reinterpret_cast<const void*>(set_protocol),
        reinterpret_cast<const void*>(set_armor),
        reinterpret_cast<const void*>(set_textmode),
        reinterpret_cast<const void*>(set_keylist_mode),
        reinterpret_cast<const void*>(data_new_from_mem),
        reinterpret_cast<const void*>(data_new_from_cbs),
        reinterpret_cast<const void*>(data_release),
        reinterpret_cast<const void*>(op_keylist_start),
        reinterpret_cast<const void*>(op_keylist_next),
        reinterpret_cast<const void*>(op_keylist_end),
        reinterpret_cast<const void*>(key_unref),
        reinterpret_cast<const void*>(key_ref),
        reinterpret_cast<const void*>(signers_add),
        reinterpret_cast<const void*>(signers_clear),
        reinterpret_cast<const void*>(op_sign),
        reinterpret_cast<const void*>(op_encrypt),
        reinterpret_cast<const void*>(op_encrypt_sign),
        reinterpret_cast<const void*>(op_decrypt_verify),
        reinterpret_cast<const void*>(op_verify),
        reinterpret_cast<const void*>(op_verify_result),
        reinterpret_cast<const void*>(op_export),
        reinterpret_cast<const void*>(op_import),
        reinterpret_cast<const void*>(op_import_result),
        reinterpret_cast<const void*>(strerror),
        reinterpret_cast<const void*>(get_engine_info),
        reinterpret_cast<const void*>(get_dirinfo),
    };
    // One missing entry is enough to refuse: with 28 of the 29 found, the result is still false.
    for (const void* entry : required) {
        if (entry == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace ondrik
