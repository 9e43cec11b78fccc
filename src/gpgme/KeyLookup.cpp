/*
 * Turns a key name into one gpgme key reference, or into a failure built from the gpgme error.
 * lookUpKey puts a cache in front of listedKey, which runs the listing on the given context. The
 * cache is read and filled under an identity of the keyring's files; without a GnuPG home it is
 * bypassed.
 */
#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"

#include <cstring>

namespace ondrik {

namespace {

// A missing fingerprint matches nothing, so two keys without one count as different.
bool samePrimaryKey(gpgme_key_t left, gpgme_key_t right) {
    const char* leftFingerprint = left->subkeys != nullptr ? left->subkeys->fpr : nullptr;
    const char* rightFingerprint = right->subkeys != nullptr ? right->subkeys->fpr : nullptr;
    return leftFingerprint != nullptr && rightFingerprint != nullptr &&
           std::strcmp(leftFingerprint, rightFingerprint) == 0;
}

} // namespace

// As gpgme_get_key decides: the first key listed, unless another key is listed too.
Result<KeyRef> GPGMEHelper::listedKey(gpgme_ctx_t context, const std::string& name, bool secret,
                                      const std::string& missingMessage) const {
    const auto& gpgme = library_.functions();
    gpgme_error_t error = gpgme.op_keylist_start(context, name.c_str(), secret ? 1 : 0);
    gpgme_key_t raw = nullptr;
    if (error == 0) {
        error = gpgme.op_keylist_next(context, &raw);
    }
    // Owned from here, before the result is checked, so the reference is released on the failure
    // paths too.
    KeyRef key(raw, KeyUnref(gpgme));
    if (error == 0 && key) {
        gpgme_key_t other = nullptr;
        // A nonzero result, the end of the list included, leaves the first key as the answer.
        if (gpgme.op_keylist_next(context, &other) == 0) {
            const KeyRef second(other, KeyUnref(gpgme));
            if (second && !samePrimaryKey(key.get(), second.get())) {
                error = GPG_ERR_AMBIGUOUS_NAME;
            }
        }
    }
    gpgme.op_keylist_end(context);
    if (error != 0 || !key) {
        return fail(GPGMESupport::missingKeyError(error, missingMessage, secret));
    }
    return key;
}

Result<KeyRef> GPGMEHelper::lookUpKey(gpgme_ctx_t context, const std::string& name, bool secret,
                                      const std::string& missingMessage) {
    const auto home = GPGEnvironment::gnupgHome();
    if (!home) {
        return listedKey(context, name, secret, missingMessage);
    }
    // Taken before the listing: if the keyring changes meanwhile, the key is stored under the
    // earlier identity, not the new one.
    const FileSetIdentity keyring = GPGKeyCache::keyringNow(*home);
    if (KeyRef cached = keys_.find(name, secret, keyring)) {
        return cached;
    }
    auto key = listedKey(context, name, secret, missingMessage);
    if (key) {
        keys_.remember(name, secret, key->get(), keyring);
    }
    return key;
}

} // namespace ondrik
