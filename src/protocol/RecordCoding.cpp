#include "protocol/RecordCoding.h"

namespace ondrik {

Result<SecureBytes> finishEncoding(const JsonWriter& writer, SecureBytes out,
                                   const char* recordName) {
    if (writer.failure()) {
        return fail(
            Error{"GPGConnectorEncoding", 1, std::string(recordName) + ": " + *writer.failure()});
    }
    return out;
}

} // namespace ondrik
