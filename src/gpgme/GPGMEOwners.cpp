/*
 * Hands GPGME objects back through the shared library's entry points; that library is never
 * destroyed, so even owners released at process exit can use them.
 */
#include "gpgme/GPGMEOwners.h"

#include "gpgme/GPGMELibrary.h"

namespace ondrik {

void ContextRelease::operator()(gpgme_ctx_t context) const {
    GPGMELibrary::shared().functions().release(context);
}

void DataRelease::operator()(gpgme_data_t data) const {
    GPGMELibrary::shared().functions().data_release(data);
}

void KeyUnref::operator()(gpgme_key_t key) const {
    GPGMELibrary::shared().functions().key_unref(key);
}

} // namespace ondrik
