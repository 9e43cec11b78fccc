/*
 * Converts a key record between its in-memory form and the wire's JSON. read pulls the fields from
 * a reader already placed on the object, and write emits them as a complete object of its own;
 * decode and encode wrap the byte-level conversion through the shared record helpers. Bad input
 * does not interrupt read: failures collect on the reader, which must be consulted before the key
 * is used. The field names appear as literals in both directions, so a rename has to be made in
 * both.
 */
#include "protocol/GPGConnectorKey.h"

#include "protocol/JsonObjectReader.h"
#include "protocol/RecordCoding.h"

namespace ondrik {

namespace {

constexpr const char* recordName = "GPGConnectorKey";

// Absent, as an older connector sends it, reads as none.
std::vector<OtherUserID> readOtherUserIDs(JsonObjectReader& reader) {
    const JsonValue* value = reader.presentValue("otherUserIDs");
    if (value == nullptr) {
        return {};
    }
    // A value of the wrong kind is recorded as a failure on the reader; the empty list returned is
    // only a placeholder and does not mean that the key has no such IDs.
    if (value->kind() != JsonValue::Kind::array) {
        reader.recordFailure(reader.pathOf("otherUserIDs") + " must be a list of user IDs");
        return {};
    }
    std::vector<OtherUserID> userIDs;
    for (std::size_t index = 0; index < value->elements().size(); ++index) {
        // Each entry gets its own reader, with the index in its path, so that a failure in the
        // second entry is reported under a path ending in otherUserIDs[1].
        JsonObjectReader entry(value->elements()[index],
                               reader.pathOf("otherUserIDs") + "[" + std::to_string(index) + "]");
        // Braced initialisation evaluates left to right, so userID is read before state.
        OtherUserID userID{entry.requiredString("userID"), entry.requiredString("state")};
        if (entry.failed()) {
            // The entry's reader is a local object, so its failure would vanish with it unless
            // passed to the outer reader. One bad entry discards the whole list, including the
            // entries already read.
            reader.recordFailure(entry.failure().message);
            return {};
        }
        userIDs.push_back(std::move(userID));
    }
    return userIDs;
}

// Written only when there are any, so that an older client reads the same bytes as before.
void writeOtherUserIDs(JsonWriter& writer, const std::vector<OtherUserID>& userIDs) {
    if (userIDs.empty()) {
        return;
    }
    writer.key("otherUserIDs");
    writer.beginArray();
    for (const OtherUserID& userID : userIDs) {
        writer.beginObject();
        writeField(writer, "userID", userID.userID);
        writeField(writer, "state", userID.state);
        writer.endObject();
    }
    writer.endArray();
}

} // namespace

// Returns a key even when fields were missing or malformed; the reader's failure state, not the
// return value, tells whether it is usable.
GPGConnectorKey GPGConnectorKey::read(JsonObjectReader& reader) {
    GPGConnectorKey key;
    key.fingerprint = reader.requiredString("fingerprint");
    key.keyID = reader.requiredString("keyID");
    key.keyIdentifiers = reader.optionalStrings("keyIdentifiers");
    key.userIDs = reader.requiredStrings("userIDs");
    key.otherUserIDs = readOtherUserIDs(reader);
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
    // Its place between userIDs and algorithm is part of the wire order; when the list is empty
    // nothing is written, not even the name.
    writeOtherUserIDs(writer, otherUserIDs);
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
    // The record name is the same one encode passes, so both directions refer to the record alike.
    return decodeRecord<GPGConnectorKey>(bytes, recordName);
}

Result<SecureBytes> GPGConnectorKey::encode() const {
    return encodeRecord(*this, recordName);
}

} // namespace ondrik
