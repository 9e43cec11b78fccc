#include "protocol/RecordCoding.h"

namespace ondrik {

// Taken by value to be moved into the result on return, which newer cppchecks do not follow.
// cppcheck-suppress passedByValue
Result<SecureBytes> finishEncoding(const JsonWriter& writer, SecureBytes out,
                                   const char* recordName) {
    if (writer.failure()) {
        return fail(
            Error{"GPGConnectorEncoding", 1, std::string(recordName) + ": " + *writer.failure()});
    }
    return out;
}

} // namespace ondrik
