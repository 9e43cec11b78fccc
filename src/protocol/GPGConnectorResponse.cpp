/*
 * Converts a response between its JSON record and the struct, including the nested key list and
 * lifecycle capabilities. Each nested object gets a reader of its own, whose failure is copied to
 * the outer reader, so a fault deep in the record still fails the whole response. The fields read
 * afterwards then come back empty, and the caller has to check the outer reader before using the
 * result. A field added to read needs the same key in write.
 */
#include "protocol/GPGConnectorResponse.h"

#include "protocol/Base64.h"
#include "protocol/RecordCoding.h"

namespace ondrik {

namespace {

constexpr const char* recordName = "GPGConnectorResponse";

// An empty array gives an empty list, while nullopt stands for an absent or null key, or for a
// failure. Only reader.failed() tells these last cases apart.
std::optional<std::vector<GPGConnectorKey>> readKeys(JsonObjectReader& reader) {
    // Also null once an earlier field has failed, so the list is then skipped and the first
    // failure kept.
    const JsonValue* value = reader.presentValue("keys");
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind() != JsonValue::Kind::array) {
        reader.recordFailure(reader.pathOf("keys") + " must be a list of keys");
        return std::nullopt;
    }
    std::vector<GPGConnectorKey> keys;
    keys.reserve(value->elements().size());
    for (std::size_t index = 0; index < value->elements().size(); ++index) {
        // The index goes into the path, so a fault in the first key is reported under
        // "GPGConnectorResponse.keys[0]" when the outer path is "GPGConnectorResponse".
        JsonObjectReader keyReader(value->elements()[index],
                                   reader.pathOf("keys") + "[" + std::to_string(index) + "]");
        keys.push_back(GPGConnectorKey::read(keyReader));
        // Has to be checked for each key, because keyReader and its failure are gone after this
        // pass and the outer reader knows nothing of them. One bad key discards the keys read
        // before it.
        if (keyReader.failed()) {
            reader.recordFailure(keyReader.failure().message);
            return std::nullopt;
        }
    }
    return keys;
}

std::optional<GPGConnectorLifecycleCapabilities>
readLifecycleCapabilities(JsonObjectReader& reader) {
    const JsonValue* value = reader.presentValue("lifecycleCapabilities");
    if (value == nullptr) {
        return std::nullopt;
    }
    // Needs no check of the kind first: the constructor records a failure when the value is not an
    // object, and the test below passes it on.
    JsonObjectReader nested(*value, reader.pathOf("lifecycleCapabilities"));
    auto capabilities = GPGConnectorLifecycleCapabilities::read(nested);
    if (nested.failed()) {
        reader.recordFailure(nested.failure().message);
        return std::nullopt;
    }
    return capabilities;
}

} // namespace

// Reads every field without stopping at a failure. When several fields are wrong, the order here
// decides which one is reported, since the reader keeps only the first.
GPGConnectorResponse GPGConnectorResponse::read(JsonObjectReader& reader) {
    GPGConnectorResponse response;
    response.protocolVersion = reader.requiredInteger("protocolVersion");
    response.minimumProtocolVersion = reader.optionalInteger("minimumProtocolVersion");
    response.maximumProtocolVersion = reader.optionalInteger("maximumProtocolVersion");
    response.negotiatedProtocolVersion = reader.optionalInteger("negotiatedProtocolVersion");
    response.capabilities = reader.optionalStrings("capabilities");
    response.connectorVersion = reader.optionalString("connectorVersion");
    response.connectorBuild = reader.optionalString("connectorBuild");
    // False here can also mean that the field was missing or of the wrong type. Only a reader
    // without a failure makes it the peer's answer.
    response.ok = reader.requiredBoolean("ok");
    response.error = reader.optionalString("error");
    response.errorCode = reader.optionalString("errorCode");
    response.gnupgErrorCode = reader.optionalString("gnupgErrorCode");
    response.sessionType = reader.optionalString("sessionType");
    response.pinentryProgram = reader.optionalString("pinentryProgram");
    response.gpgmeVersion = reader.optionalString("gpgmeVersion");
    response.gpgVersion = reader.optionalString("gpgVersion");
    response.keys = readKeys(reader);
    response.fingerprint = reader.optionalString("fingerprint");
    response.data = reader.optionalBytes("data");
    response.wasSigned = reader.optionalBoolean("wasSigned");
    response.signatureValid = reader.optionalBoolean("signatureValid");
    response.signerKeyID = reader.optionalString("signerKeyID");
    response.signerUserID = reader.optionalString("signerUserID");
    response.signatureDate = reader.optionalDate("signatureDate");
    response.signatureState = reader.optionalString("signatureState");
    response.confirmationChallenge = reader.optionalString("confirmationChallenge");
    response.confirmationExpiresAt = reader.optionalDate("confirmationExpiresAt");
    response.lifecycleCapabilities = readLifecycleCapabilities(reader);
    response.privateKeyLifecyclePolicy = reader.optionalString("privateKeyLifecyclePolicy");
    return response;
}

void GPGConnectorResponse::write(JsonWriter& writer) const {
    writer.beginObject();
    writeField(writer, "protocolVersion", protocolVersion);
    writeField(writer, "minimumProtocolVersion", minimumProtocolVersion);
    writeField(writer, "maximumProtocolVersion", maximumProtocolVersion);
    writeField(writer, "negotiatedProtocolVersion", negotiatedProtocolVersion);
    writeField(writer, "capabilities", capabilities);
    writeField(writer, "connectorVersion", connectorVersion);
    writeField(writer, "connectorBuild", connectorBuild);
    writeField(writer, "ok", ok);
    writeField(writer, "error", error);
    writeField(writer, "errorCode", errorCode);
    writeField(writer, "gnupgErrorCode", gnupgErrorCode);
    writeField(writer, "sessionType", sessionType);
    writeField(writer, "pinentryProgram", pinentryProgram);
    writeField(writer, "gpgmeVersion", gpgmeVersion);
    writeField(writer, "gpgVersion", gpgVersion);
    writeField(writer, "keys", keys);
    writeField(writer, "fingerprint", fingerprint);
    writeField(writer, "data", data);
    writeField(writer, "wasSigned", wasSigned);
    writeField(writer, "signatureValid", signatureValid);
    writeField(writer, "signerKeyID", signerKeyID);
    writeField(writer, "signerUserID", signerUserID);
    writeField(writer, "signatureDate", signatureDate);
    writeField(writer, "signatureState", signatureState);
    writeField(writer, "confirmationChallenge", confirmationChallenge);
    writeField(writer, "confirmationExpiresAt", confirmationExpiresAt);
    // Goes out as a nested object, which readLifecycleCapabilities expects under this key, unlike
    // a request's lifecycle parameters, which lie flat in the record.
    writeField(writer, "lifecycleCapabilities", lifecycleCapabilities);
    writeField(writer, "privateKeyLifecyclePolicy", privateKeyLifecyclePolicy);
    writer.endObject();
}

Result<GPGConnectorResponse> GPGConnectorResponse::decode(std::span<const std::uint8_t> bytes) {
    return decodeRecord<GPGConnectorResponse>(bytes, recordName);
}

Result<SecureBytes> GPGConnectorResponse::encode() const {
    // The size figure grows with data alone. Without data it is 1024, and 3000 bytes of data add
    // 4000 Base64 characters to make 5024.
    return encodeRecord(*this, recordName, 1024 + Base64::encodedLength(data ? data->size() : 0));
}

} // namespace ondrik
