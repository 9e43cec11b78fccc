#pragma once

#include "gpgme/GPGMEOwners.h"
#include "platform/FileIdentity.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ondrik {

// Keys found for the names requests gave (a fingerprint, a key ID, an address), so that an
// operation needs no gpg listing of its own before it runs. An entry holds only while the
// keyring's files are exactly as they were before the listing that found it, and none is kept
// across a change the connector makes itself. What a key may be used for is never taken from
// here: gpg decides that when it uses the key.
class GPGKeyCache {
public:
    // Keys are referenced and released through the library that listed them.
    explicit GPGKeyCache(const GPGMEFunctions& gpgme) : gpgme_(gpgme) {}

    // The files of the GnuPG home whose change can change what a name finds. Taken before a
    // listing, and given back with what the listing found.
    static FileSetIdentity keyringNow(const std::string& gnupgHome);

    // A new reference to the key remembered for the name, if the keyring is still as it was.
    KeyRef find(const std::string& name, bool secret, const FileSetIdentity& keyring);
    // Kept only when the keyring's files were settled before the listing.
    void remember(const std::string& name, bool secret, gpgme_key_t key,
                  const FileSetIdentity& keyringBefore);
    void forgetAll();

private:
    using Name = std::pair<std::string, bool>;
    // Names come from requests; past this many the cache starts again rather than grow.
    static constexpr std::size_t maximumEntries = 1024;

    const GPGMEFunctions& gpgme_;
    std::mutex mutex_;
    std::optional<FileSetIdentity> keyring_;
    std::map<Name, KeyRef> keys_;
};

} // namespace ondrik
