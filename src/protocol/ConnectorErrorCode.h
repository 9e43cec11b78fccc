#pragma once

#include "platform/Result.h"

#include <optional>
#include <span>
#include <string>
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
};

struct ConnectorErrorCodeInfo {
    ConnectorErrorCode code;
    std::string_view name;
    // One line on what happened, for the reference and for clients that know no better text.
    std::string_view meaning;
};

namespace ConnectorErrorCodes {

// Every code, in the order of the enumeration.
std::span<const ConnectorErrorCodeInfo> all();

std::string_view nameOf(ConnectorErrorCode code);
std::optional<ConnectorErrorCode> named(std::string_view name);

// The cause of a GnuPG error code (gpg_err_code_t); gnupgFailed for any not told apart.
ConnectorErrorCode forGnuPGError(unsigned gnupgCode);

// The error with its cause set.
Error withCode(Error error, ConnectorErrorCode code);

// The cause a failure response names: the error's own, else gnupgFailed.
ConnectorErrorCode of(const Error& error);

} // namespace ConnectorErrorCodes
} // namespace ondrik
