#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ondrik {

// The stable cause of a failure, sent as `errorCode` beside the English `error` text. Clients
// switch on it and translate by it; a new release may add codes but never renames one, and a
// client treats a code it does not know as gnupgFailed.
enum class ConnectorErrorCode {
    invalidRequest,
    appGroupUnavailable,
    protocolMismatch,
    requestTooLarge,
    responseTooLarge,
    gpgUnavailable,
    invalidResponse,
    keyNotFound,
    keyUnusable,
    noSecretKey,
    passphrasePromptCancelled,
    passphrasePromptUnavailable,
    badPassphrase,
    outputTooLarge,
    gnupgTimedOut,
    connectorStopping,
    notEnoughMemory,
    confirmationInvalid,
    confirmationExpired,
    confirmationMismatch,
    tooManyConfirmations,
    gnupgFailed,
    keyringLocked,
};

struct ConnectorErrorCodeInfo {
    ConnectorErrorCode code;
    // On the wire: "connector.error.key_not_found".
    std::string_view name;
    // One line on what happened, for the reference and for clients that know no better text.
    std::string_view meaning;
};

namespace ConnectorErrorCodes {

// Every code, in the order of the enumeration.
std::span<const ConnectorErrorCodeInfo> all();

std::string_view nameOf(ConnectorErrorCode code);
std::optional<ConnectorErrorCode> named(std::string_view name);

} // namespace ConnectorErrorCodes
} // namespace ondrik
