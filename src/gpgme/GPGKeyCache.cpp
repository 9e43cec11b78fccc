#include "gpgme/GPGKeyCache.h"

namespace ondrik {

FileSetIdentity GPGKeyCache::keyringNow(const std::string& gnupgHome) {
    // The trust database changes which keys gpg finds valid, the options file how it looks
    // names up, and the secret-key folder gains or loses an entry with every secret key.
    return FileSetIdentity::of({gnupgHome + "/pubring.kbx", gnupgHome + "/pubring.gpg",
                                gnupgHome + "/trustdb.gpg", gnupgHome + "/private-keys-v1.d",
                                gnupgHome + "/gpg.conf"});
}

KeyRef GPGKeyCache::find(const std::string& name, bool secret, const FileSetIdentity& keyring) {
    const std::lock_guard lock(mutex_);
    if (!keyring_ || !keyring_->sameFilesAs(keyring)) {
        keys_.clear();
        keyring_.reset();
        return KeyRef();
    }
    const auto found = keys_.find(Name(name, secret));
    if (found == keys_.end()) {
        return KeyRef();
    }
    gpgme_.key_ref(found->second.get());
    return KeyRef(found->second.get(), KeyUnref(gpgme_));
}

void GPGKeyCache::remember(const std::string& name, bool secret, gpgme_key_t key,
                           const FileSetIdentity& keyringBefore) {
    if (key == nullptr || !keyringBefore.isSettled()) {
        return;
    }
    const std::lock_guard lock(mutex_);
    if (!keyring_ || !keyring_->sameFilesAs(keyringBefore)) {
        keys_.clear();
        keyring_ = keyringBefore;
    }
    if (keys_.size() >= maximumEntries) {
        keys_.clear();
    }
    gpgme_.key_ref(key);
    keys_.insert_or_assign(Name(name, secret), KeyRef(key, KeyUnref(gpgme_)));
}

void GPGKeyCache::forgetAll() {
    const std::lock_guard lock(mutex_);
    keys_.clear();
    keyring_.reset();
}

} // namespace ondrik
