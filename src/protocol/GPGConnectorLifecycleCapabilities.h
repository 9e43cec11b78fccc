/*
 * Declares a flat set of yes-or-no flags that can be sent as its own record or inside a response.
 */
#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstdint>
#include <span>

namespace ondrik {

class JsonObjectReader;
class JsonWriter;

// Which private-key lifecycle changes the installed GnuPG allows.
struct GPGConnectorLifecycleCapabilities {
    // The flags start as false, so a default-constructed object claims no capability. Adding one
    // means extending both read and write; operator== picks it up by itself.
    bool canGenerateRevocationCertificate = false;
    bool canApplyRevocationCertificate = false;
    bool canRevokeKey = false;
    bool canChangeExpiration = false;
    bool canRotateSigningSubkey = false;
    bool canRotateEncryptionSubkey = false;
    bool canManageUserIDs = false;
    bool canChangePassphrase = false;

    bool operator==(const GPGConnectorLifecycleCapabilities&) const = default;

    static Result<GPGConnectorLifecycleCapabilities> decode(std::span<const std::uint8_t> bytes);
    Result<SecureBytes> encode() const;

    static GPGConnectorLifecycleCapabilities read(JsonObjectReader& reader);
    void write(JsonWriter& writer) const;
};

} // namespace ondrik
