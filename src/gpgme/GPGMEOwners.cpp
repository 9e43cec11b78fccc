#include "gpgme/GPGMEOwners.h"

#include "gpgme/GPGMEHelper.h"

namespace ondrik {

void ContextRelease::operator()(gpgme_ctx_t context) const {
    GPGMEHelper::functions().release(context);
}

void DataRelease::operator()(gpgme_data_t data) const {
    GPGMEHelper::functions().data_release(data);
}

void KeyUnref::operator()(gpgme_key_t key) const {
    GPGMEHelper::functions().key_unref(key);
}

} // namespace ondrik
