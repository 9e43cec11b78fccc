#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// A subkey after the primary key, as far as changes to the key need it.
struct GPGMESubkeyInfo {
    std::string fingerprint;
    std::optional<std::chrono::sys_seconds> expirationDate;
    bool isRevoked = false;

    bool operator==(const GPGMESubkeyInfo&) const = default;
};

// The connector's own record of one OpenPGP key, independent of GPGME.
struct GPGMEKeyInfo {
    std::string fingerprint;
    std::string keyID;
    std::vector<std::string> keyIdentifiers;
    std::vector<std::string> userIDs;
    std::string algorithm;
    std::int64_t keyLength = 0;
    std::optional<std::chrono::sys_seconds> creationDate;
    std::optional<std::chrono::sys_seconds> expirationDate;
    bool hasSecretKey = false;
    bool isRevoked = false;
    bool isExpired = false;
    bool isDisabled = false;
    bool isInvalid = false;
    bool canEncrypt = false;
    bool canSign = false;
    std::int64_t validity = 0;
    std::vector<GPGMESubkeyInfo> subkeys;

    bool operator==(const GPGMEKeyInfo&) const = default;
};

} // namespace ondrik
