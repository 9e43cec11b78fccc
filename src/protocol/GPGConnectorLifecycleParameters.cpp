#include "protocol/GPGConnectorLifecycleParameters.h"

#include "protocol/RecordCoding.h"

namespace ondrik {

GPGConnectorLifecycleParameters
GPGConnectorLifecycleParameters::readFields(JsonObjectReader& reader) {
    GPGConnectorLifecycleParameters parameters;
    parameters.revocationReason = reader.optionalInteger("revocationReason");
    parameters.explanation = reader.optionalString("explanation");
    parameters.expiresAt = reader.optionalDate("expiresAt");
    parameters.subkeyKind = reader.optionalString("subkeyKind");
    parameters.lifetime = reader.optionalNumber("lifetime");
    parameters.name = reader.optionalString("name");
    parameters.email = reader.optionalString("email");
    parameters.userID = reader.optionalString("userID");
    return parameters;
}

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
