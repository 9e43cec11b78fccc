/*
 * Converts a request between its JSON record and the struct. Decoding and encoding go through the
 * shared record helpers, while read and write hold the field lists. The two lists must use the
 * same keys: an optional key spelled differently in one of them would lose its value without an
 * error, because unknown keys are ignored.
 */
#include "protocol/GPGConnectorRequest.h"

#include "protocol/Base64.h"
#include "protocol/RecordCoding.h"

namespace ondrik {

namespace {
constexpr const char* recordName = "GPGConnectorRequest";
}

// Fields are not checked one by one. After the first failure the reader returns empty values, so
// the result counts only while reader.failed() is false.
GPGConnectorRequest GPGConnectorRequest::read(JsonObjectReader& reader) {
    GPGConnectorRequest request;
    request.protocolVersion = reader.requiredInteger("protocolVersion");
    request.minimumProtocolVersion = reader.optionalInteger("minimumProtocolVersion");
    request.maximumProtocolVersion = reader.optionalInteger("maximumProtocolVersion");
    request.requiredCapabilities = reader.optionalStrings("requiredCapabilities");
    request.operation = reader.requiredString("operation");
    request.data = reader.optionalBytes("data");
    request.signature = reader.optionalBytes("signature");
    request.recipientFingerprints = reader.optionalStringsWithoutNul("recipientFingerprints");
    request.signerFingerprint = reader.optionalStringWithoutNul("signerFingerprint");
    request.fingerprint = reader.optionalStringWithoutNul("fingerprint");
    request.armor = reader.optionalBoolean("armor");
    request.textMode = reader.optionalBoolean("textMode");
    request.signatureKind = reader.optionalString("signatureKind");
    request.destructiveConfirmationToken = reader.optionalString("destructiveConfirmationToken");
    request.confirmationOperation = reader.optionalString("confirmationOperation");
    // Assigns the base part alone, so the fields read above keep their values.
    static_cast<GPGConnectorLifecycleParameters&>(request) =
        GPGConnectorLifecycleParameters::readFields(reader);
    return request;
}

void GPGConnectorRequest::write(JsonWriter& writer) const {
    writer.beginObject();
    writeField(writer, "protocolVersion", protocolVersion);
    writeField(writer, "minimumProtocolVersion", minimumProtocolVersion);
    writeField(writer, "maximumProtocolVersion", maximumProtocolVersion);
    writeField(writer, "requiredCapabilities", requiredCapabilities);
    writeField(writer, "operation", operation);
    writeField(writer, "data", data);
    writeField(writer, "signature", signature);
    writeField(writer, "recipientFingerprints", recipientFingerprints);
    writeField(writer, "signerFingerprint", signerFingerprint);
    writeField(writer, "fingerprint", fingerprint);
    writeField(writer, "armor", armor);
    writeField(writer, "textMode", textMode);
    writeField(writer, "signatureKind", signatureKind);
    writeField(writer, "destructiveConfirmationToken", destructiveConfirmationToken);
    writeField(writer, "confirmationOperation", confirmationOperation);
    // Must run before endObject, since the parameters belong to the same flat object.
    lifecycleParameters().writeFields(writer);
    writer.endObject();
}

Result<GPGConnectorRequest> GPGConnectorRequest::decode(std::span<const std::uint8_t> bytes) {
    return decodeRecord<GPGConnectorRequest>(bytes, recordName);
}

Result<SecureBytes> GPGConnectorRequest::encode() const {
    // Both payloads count towards the size figure, an absent one as 0. With 3000 bytes of data and
    // a 300-byte signature, 3300 bytes make 4400 Base64 characters, and the figure is 4912.
    const std::size_t payload = (data ? data->size() : 0) + (signature ? signature->size() : 0);
    return encodeRecord(*this, recordName, 512 + Base64::encodedLength(payload));
}

} // namespace ondrik
