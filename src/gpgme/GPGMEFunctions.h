#pragma once

#include <gpgme.h>

namespace ondrik {

// The GPGME entry points the connector uses, typed from the installed header
// and resolved at run time; the library is never linked. Each is null when
// the loaded library lacks it.
struct GPGMEFunctions {
    decltype(&gpgme_check_version) check_version = nullptr;
    decltype(&gpgme_new) new_context = nullptr;
    decltype(&gpgme_release) release = nullptr;
    decltype(&gpgme_set_protocol) set_protocol = nullptr;
    decltype(&gpgme_set_armor) set_armor = nullptr;
    decltype(&gpgme_set_textmode) set_textmode = nullptr;
    decltype(&gpgme_set_keylist_mode) set_keylist_mode = nullptr;
    decltype(&gpgme_data_new_from_mem) data_new_from_mem = nullptr;
    decltype(&gpgme_data_new_from_cbs) data_new_from_cbs = nullptr;
    decltype(&gpgme_data_release) data_release = nullptr;
    decltype(&gpgme_data_set_flag) data_set_flag = nullptr;
    decltype(&gpgme_op_keylist_start) op_keylist_start = nullptr;
    decltype(&gpgme_op_keylist_next) op_keylist_next = nullptr;
    decltype(&gpgme_op_keylist_end) op_keylist_end = nullptr;
    decltype(&gpgme_key_unref) key_unref = nullptr;
    decltype(&gpgme_key_ref) key_ref = nullptr;
    decltype(&gpgme_signers_add) signers_add = nullptr;
    decltype(&gpgme_signers_clear) signers_clear = nullptr;
    decltype(&gpgme_op_sign) op_sign = nullptr;
    decltype(&gpgme_op_encrypt) op_encrypt = nullptr;
    decltype(&gpgme_op_encrypt_sign) op_encrypt_sign = nullptr;
    decltype(&gpgme_op_decrypt) op_decrypt = nullptr;
    decltype(&gpgme_op_decrypt_verify) op_decrypt_verify = nullptr;
    decltype(&gpgme_op_decrypt_result) op_decrypt_result = nullptr;
    decltype(&gpgme_op_verify) op_verify = nullptr;
    decltype(&gpgme_op_verify_result) op_verify_result = nullptr;
    decltype(&gpgme_op_export) op_export = nullptr;
    decltype(&gpgme_op_import) op_import = nullptr;
    decltype(&gpgme_op_import_result) op_import_result = nullptr;
    decltype(&gpgme_strerror) strerror = nullptr;
    decltype(&gpgme_get_engine_info) get_engine_info = nullptr;
    decltype(&gpgme_set_engine_info) set_engine_info = nullptr;
    decltype(&gpgme_get_dirinfo) get_dirinfo = nullptr;

    // Resolves every entry point from an open library, in the order above.
    static GPGMEFunctions resolve(void* library);
    // Every entry point the connector cannot do without is present.
    bool hasRequiredEntryPoints() const;
};

} // namespace ondrik
