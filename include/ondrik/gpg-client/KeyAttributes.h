#pragma once

#include <cstdint>
#include <ondrik/gpg-client/OtherUserID.h>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// What one OpenPGP key is, apart from its dates: the connector's records and the client's Key
// all hold it, each with its own form of the dates.
struct KeyAttributes {
    std::string fingerprint;
    std::string keyID;
    // Every identifier of the key and its subkeys; the connector always sets it.
    std::optional<std::vector<std::string>> keyIdentifiers;
    std::vector<std::string> userIDs;
    // The key's other user IDs, which gpg still lists and finds the key by; an older connector
    // sends none.
    std::vector<OtherUserID> otherUserIDs;
    std::string algorithm;
    // In bits.
    std::int64_t keySize = 0;
    bool hasSecretKey = false;
    bool isRevoked = false;
    bool isExpired = false;
    bool isDisabled = false;
    bool isInvalid = false;
    bool canEncrypt = false;
    bool canSign = false;
    // GnuPG's validity of the key's user IDs: 0 unknown to 5 ultimate; below 3 nothing the user
    // trusts certifies it.
    std::int64_t validity = 0;

    bool operator==(const KeyAttributes&) const = default;
};

} // namespace ondrik
