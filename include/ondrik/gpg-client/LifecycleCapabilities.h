#pragma once

namespace ondrik {

// Which private-key lifecycle changes the installed GnuPG allows.
struct LifecycleCapabilities {
    bool canGenerateRevocationCertificate = false;
    bool canApplyRevocationCertificate = false;
    bool canRevokeKey = false;
    bool canChangeExpiration = false;
    bool canRotateSigningSubkey = false;
    bool canRotateEncryptionSubkey = false;
    bool canManageUserIDs = false;
    bool canChangePassphrase = false;

    bool operator==(const LifecycleCapabilities&) const = default;
};

} // namespace ondrik
