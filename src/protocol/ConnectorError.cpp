#include "protocol/ConnectorError.h"

#include "platform/Strings.h"
#include "protocol/ConnectorErrorCode.h"

namespace ondrik {

namespace {

struct CaseText {
    const char* key;
    const char* english;
};

CaseText textOf(ConnectorError::Case errorCase) {
    using Case = ConnectorError::Case;
    switch (errorCase) {
    case Case::invalidRequest:
        return {nullptr, ""};
    case Case::appGroupUnavailable:
        return {"connector.error.app_group_unavailable",
                "The GPG Connector's folder in the runtime directory is unavailable."};
    case Case::protocolMismatch:
        return {"connector.error.protocol_mismatch",
                "Ondrik and the GPG Connector use incompatible protocol versions."};
    case Case::requestTooLarge:
        return {"connector.error.request_too_large",
                "The connector request exceeds the size limit."};
    case Case::responseTooLarge:
        return {"connector.error.response_too_large",
                "The connector response exceeds the size limit."};
    case Case::gpgUnavailable:
        return {"connector.error.gpg_unavailable",
                "GPGME or GnuPG is unavailable. Install GnuPG and GPGME first."};
    case Case::invalidResponse:
        return {"connector.error.invalid_response", "GPG returned an invalid response."};
    }
    return {nullptr, ""};
}

} // namespace

const char* ConnectorError::localizationKey() const {
    return textOf(case_).key;
}

std::string ConnectorError::englishText() const {
    return case_ == Case::invalidRequest ? message_ : std::string(textOf(case_).english);
}

std::string ConnectorError::description() const {
    const CaseText text = textOf(case_);
    if (text.key == nullptr) {
        return message_;
    }
    return Strings::localized(text.key, text.english);
}

ConnectorErrorCode ConnectorError::errorCode() const {
    using Code = ConnectorErrorCode;
    switch (case_) {
    case Case::invalidRequest:
        return Code::invalidRequest;
    case Case::appGroupUnavailable:
        return Code::appGroupUnavailable;
    case Case::protocolMismatch:
        return Code::protocolMismatch;
    case Case::requestTooLarge:
        return Code::requestTooLarge;
    case Case::responseTooLarge:
        return Code::responseTooLarge;
    case Case::gpgUnavailable:
        return Code::gpgUnavailable;
    case Case::invalidResponse:
        return Code::invalidResponse;
    }
    return Code::invalidRequest;
}

// In English whatever the locale: the wire's texts are, and clients translate by the code.
Error ConnectorError::toError() const {
    return ConnectorErrorCodes::withCode(
        Error{domain, static_cast<std::int64_t>(case_), englishText()}, errorCode());
}

} // namespace ondrik
