#include "protocol/ConnectorError.h"

#include "platform/Strings.h"
#include "protocol/ConnectorErrorCode.h"

namespace ondrik {

namespace {

const char* englishOf(ConnectorErrorCode code) {
    using Code = ConnectorErrorCode;
    switch (code) {
    case Code::appGroupUnavailable:
        return "The GPG Connector's folder in the runtime directory is unavailable.";
    case Code::protocolMismatch:
        return "Ondrik and the GPG Connector use incompatible protocol versions.";
    case Code::requestTooLarge:
        return "The connector request exceeds the size limit.";
    case Code::responseTooLarge:
        return "The connector response exceeds the size limit.";
    case Code::gpgUnavailable:
        return "GPGME or GnuPG is unavailable. Install GnuPG and GPGME first.";
    case Code::invalidResponse:
        return "GPG returned an invalid response.";
    default:
        return "";
    }
}

} // namespace

// The code's name: a string literal of the table, so its text ends there.
const char* ConnectorError::localizationKey() const {
    return case_ == Case::invalidRequest ? nullptr : ConnectorErrorCodes::nameOf(case_).data();
}

std::string ConnectorError::englishText() const {
    return case_ == Case::invalidRequest ? message_ : std::string(englishOf(case_));
}

std::string ConnectorError::description() const {
    const char* key = localizationKey();
    if (key == nullptr) {
        return message_;
    }
    return Strings::localized(key, englishOf(case_));
}

// In English whatever the locale: the wire's texts are, and clients translate by the code.
Error ConnectorError::toError() const {
    return ConnectorErrorCodes::withCode(
        Error{domain, static_cast<std::int64_t>(case_), englishText()}, errorCode());
}

} // namespace ondrik
