#pragma once

#include "platform/Result.h"
#include "protocol/ConnectorErrorCode.h"

#include <string>

namespace ondrik {

// The connector's own error vocabulary. Its texts travel to Ondrik as the
// error of a failure response, so their wording is part of the protocol.
// Its seven cases are the first seven codes of ConnectorErrorCode, with the same numbers.
class ConnectorError {
public:
    using Case = ConnectorErrorCode;

    static constexpr const char* domain = "ConnectorError";

    static ConnectorError invalidRequest(std::string message) {
        return ConnectorError(Case::invalidRequest, std::move(message));
    }
    static ConnectorError appGroupUnavailable() {
        return ConnectorError(Case::appGroupUnavailable);
    }
    static ConnectorError protocolMismatch() { return ConnectorError(Case::protocolMismatch); }
    static ConnectorError requestTooLarge() { return ConnectorError(Case::requestTooLarge); }
    static ConnectorError responseTooLarge() { return ConnectorError(Case::responseTooLarge); }
    static ConnectorError gpgUnavailable() { return ConnectorError(Case::gpgUnavailable); }
    static ConnectorError invalidResponse() { return ConnectorError(Case::invalidResponse); }

    // Null for invalidRequest, whose message is never localised.
    const char* localizationKey() const;
    std::string englishText() const;
    // The localised text, or the English one when the string table has none.
    std::string description() const;

    // Its name is also the localisation key of every case that has one.
    ConnectorErrorCode errorCode() const { return case_; }
    Error toError() const;
    operator Failure() const { return fail(toError()); }

private:
    explicit ConnectorError(Case errorCase, std::string message = {})
        : case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

} // namespace ondrik
