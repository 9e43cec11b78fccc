/*
 * Reads and writes the lifecycle parameters as fields of an enclosing JSON object, in the same
 * order both ways. Every field is optional, and which ones a change needs is not decided here.
 */
#include "protocol/GPGConnectorLifecycleParameters.h"

#include "protocol/RecordCoding.h"

namespace ondrik {

GPGConnectorLifecycleParameters
GPGConnectorLifecycleParameters::readFields(JsonObjectReader& reader) {
    GPGConnectorLifecycleParameters parameters;
    parameters.revocationReason = reader.optionalInteger("revocationReason");
    parameters.explanation = reader.optionalStringWithoutNul("explanation");
    parameters.expiresAt = reader.optionalDate("expiresAt");
    parameters.subkeyKind = reader.optionalStringWithoutNul("subkeyKind");
    parameters.lifetime = reader.optionalNumber("lifetime");
    parameters.name = reader.optionalStringWithoutNul("name");
    parameters.email = reader.optionalStringWithoutNul("email");
    parameters.userID = reader.optionalStringWithoutNul("userID");
    return parameters;
}

// Opens and closes no object: the caller must have one open and should call this after its own
// fields, because these come last in the request's wire record.
void GPGConnectorLifecycleParameters::writeFields(JsonWriter& writer) const {
    writeField(writer, "revocationReason", revocationReason);
    writeField(writer, "explanation", explanation);
    writeField(writer, "expiresAt", expiresAt);
    writeField(writer, "subkeyKind", subkeyKind);
    writeField(writer, "lifetime", lifetime);
    writeField(writer, "name", name);
    writeField(writer, "email", email);
    writeField(writer, "userID", userID);
}

} // namespace ondrik
