#pragma once

#include "protocol/GPGConnectorKeyAttributes.h"

#include <chrono>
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

// The connector's own record of one OpenPGP key, independent of GPGME: the key's attributes as
// the wire carries them, its dates as GnuPG gives them (absent when GnuPG gives none), and the
// subkeys that changes to the key need.
struct GPGMEKeyInfo : GPGConnectorKeyAttributes {
    std::optional<std::chrono::sys_seconds> creationDate;
    std::optional<std::chrono::sys_seconds> expirationDate;
    std::vector<GPGMESubkeyInfo> subkeys;

    bool operator==(const GPGMEKeyInfo&) const = default;
};

} // namespace ondrik
