#include "protocol/GPGConnectorKey.h"

#include "protocol/JsonObjectReader.h"
#include "protocol/RecordCoding.h"

namespace ondrik {

namespace {
constexpr const char* recordName = "GPGConnectorKey";
}

GPGConnectorKey GPGConnectorKey::read(JsonObjectReader& reader) {
    GPGConnectorKey key;
    key.fingerprint = reader.requiredString("fingerprint");
    key.keyID = reader.requiredString("keyID");
    key.keyIdentifiers = reader.optionalStrings("keyIdentifiers");
    key.userIDs = reader.requiredStrings("userIDs");
    key.algorithm = reader.requiredString("algorithm");
    key.keySize = reader.requiredInteger("keySize");
    key.creationDate = reader.requiredDate("creationDate");
    key.expirationDate = reader.optionalDate("expirationDate");
    key.hasSecretKey = reader.requiredBoolean("hasSecretKey");
    key.isRevoked = reader.requiredBoolean("isRevoked");
    key.isExpired = reader.requiredBoolean("isExpired");
    key.isDisabled = reader.requiredBoolean("isDisabled");
    key.isInvalid = reader.requiredBoolean("isInvalid");
    key.canEncrypt = reader.requiredBoolean("canEncrypt");
    key.canSign = reader.requiredBoolean("canSign");
    key.validity = reader.requiredInteger("validity");
    key.revocationReason = reader.optionalInteger("revocationReason");
    key.revocationExplanation = reader.optionalString("revocationExplanation");
    return key;
}

void GPGConnectorKey::write(JsonWriter& writer) const {
    writer.beginObject();
    writeField(writer, "fingerprint", fingerprint);
    writeField(writer, "keyID", keyID);
    writeField(writer, "keyIdentifiers", keyIdentifiers);
    writeField(writer, "userIDs", userIDs);
    writeField(writer, "algorithm", algorithm);
    writeField(writer, "keySize", keySize);
    writeField(writer, "creationDate", creationDate);
    writeField(writer, "expirationDate", expirationDate);
    writeField(writer, "hasSecretKey", hasSecretKey);
    writeField(writer, "isRevoked", isRevoked);
    writeField(writer, "isExpired", isExpired);
    writeField(writer, "isDisabled", isDisabled);
    writeField(writer, "isInvalid", isInvalid);
    writeField(writer, "canEncrypt", canEncrypt);
    writeField(writer, "canSign", canSign);
    writeField(writer, "validity", validity);
    writeField(writer, "revocationReason", revocationReason);
    writeField(writer, "revocationExplanation", revocationExplanation);
    writer.endObject();
}

Result<GPGConnectorKey> GPGConnectorKey::decode(std::span<const std::uint8_t> bytes) {
    return decodeRecord<GPGConnectorKey>(bytes, recordName);
}

Result<SecureBytes> GPGConnectorKey::encode() const {
    return encodeRecord(*this, recordName);
}

} // namespace ondrik
