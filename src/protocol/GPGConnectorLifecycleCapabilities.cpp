/*
 * Converts the set of lifecycle flags between JSON and the struct. decode and encode treat it as a
 * standalone record through the shared helpers; read and write handle just the object, which lets
 * a response carry the same flags as a nested member. The names in read and write must stay
 * identical, since a flag written under another name would be missing when read back.
 */
#include "protocol/GPGConnectorLifecycleCapabilities.h"

#include "protocol/JsonObjectReader.h"
#include "protocol/RecordCoding.h"

namespace ondrik {

namespace {
constexpr const char* recordName = "GPGConnectorLifecycleCapabilities";
}

// Every flag is required: a missing or null one makes the reader fail and is not taken as "not
// allowed". The flags after the first failure come back false, so the result means nothing until
// the reader's failed() has been checked.
GPGConnectorLifecycleCapabilities
GPGConnectorLifecycleCapabilities::read(JsonObjectReader& reader) {
    GPGConnectorLifecycleCapabilities capabilities;
    capabilities.canGenerateRevocationCertificate =
        reader.requiredBoolean("canGenerateRevocationCertificate");
    capabilities.canApplyRevocationCertificate =
        reader.requiredBoolean("canApplyRevocationCertificate");
    capabilities.canRevokeKey = reader.requiredBoolean("canRevokeKey");
    capabilities.canChangeExpiration = reader.requiredBoolean("canChangeExpiration");
    capabilities.canRotateSigningSubkey = reader.requiredBoolean("canRotateSigningSubkey");
    capabilities.canRotateEncryptionSubkey = reader.requiredBoolean("canRotateEncryptionSubkey");
    capabilities.canManageUserIDs = reader.requiredBoolean("canManageUserIDs");
    capabilities.canChangePassphrase = reader.requiredBoolean("canChangePassphrase");
    return capabilities;
}

void GPGConnectorLifecycleCapabilities::write(JsonWriter& writer) const {
    writer.beginObject();
    writeField(writer, "canGenerateRevocationCertificate", canGenerateRevocationCertificate);
    writeField(writer, "canApplyRevocationCertificate", canApplyRevocationCertificate);
    writeField(writer, "canRevokeKey", canRevokeKey);
    writeField(writer, "canChangeExpiration", canChangeExpiration);
    writeField(writer, "canRotateSigningSubkey", canRotateSigningSubkey);
    writeField(writer, "canRotateEncryptionSubkey", canRotateEncryptionSubkey);
    writeField(writer, "canManageUserIDs", canManageUserIDs);
    writeField(writer, "canChangePassphrase", canChangePassphrase);
    writer.endObject();
}

Result<GPGConnectorLifecycleCapabilities>
GPGConnectorLifecycleCapabilities::decode(std::span<const std::uint8_t> bytes) {
    return decodeRecord<GPGConnectorLifecycleCapabilities>(bytes, recordName);
}

Result<SecureBytes> GPGConnectorLifecycleCapabilities::encode() const {
    return encodeRecord(*this, recordName);
}

} // namespace ondrik
