/*
 * Frees GPGME contexts, data objects and key references through the function table each deleter
 * points to.
 */
#include "gpgme/GPGMEOwners.h"

namespace ondrik {

void ContextRelease::operator()(gpgme_ctx_t context) const {
    gpgme_->release(context);
}

void DataRelease::operator()(gpgme_data_t data) const {
    gpgme_->data_release(data);
}

void KeyUnref::operator()(gpgme_key_t key) const {
    gpgme_->key_unref(key);
}

} // namespace ondrik
