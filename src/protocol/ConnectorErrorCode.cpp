/*
 * Holds the fixed table that ties each error code to its wire name and a description, and answers
 * lookups in both directions. Going from code to name is a direct index into the table, while
 * going from name to code is a linear search. On the way out, withCode stamps a name into an
 * Error; later, of reads that name back into a code. The table is constant data checked at compile
 * time, so the functions share no mutable state and need no call order.
 */
#include "protocol/ConnectorErrorCode.h"

#include <algorithm>
#include <array>

namespace ondrik::ConnectorErrorCodes {

namespace {

using Code = ConnectorErrorCode;

// The row number is the code's number, so a new code goes in at its enumeration position and the
// array size grows with it. Too many rows do not compile; a row too few leaves a zeroed last row,
// which the check below rejects because code 0 is not its index.
constexpr std::array<ConnectorErrorCodeInfo, 23> table{{
    {Code::invalidRequest, "connector.error.invalid_request",
     "The request is malformed or a field is missing or out of range; the text names it."},
    {Code::appGroupUnavailable, "connector.error.app_group_unavailable",
     "The connector's folder in the runtime directory is unavailable."},
    {Code::protocolMismatch, "connector.error.protocol_mismatch",
     "No protocol version both sides speak, a required capability is not offered, or the "
     "operation does not exist in the version the request is written in."},
    {Code::requestTooLarge, "connector.error.request_too_large",
     "The request is larger than the connector takes."},
    {Code::responseTooLarge, "connector.error.response_too_large",
     "The response would be larger than the connector sends."},
    {Code::gpgUnavailable, "connector.error.gpg_unavailable",
     "GPGME or GnuPG is missing, untrusted or does not answer."},
    {Code::invalidResponse, "connector.error.invalid_response",
     "GnuPG's output could not be used."},
    {Code::keyNotFound, "connector.error.key_not_found",
     "No key, or no single key, in the keyring answers to the key the request names."},
    {Code::keyUnusable, "connector.error.key_unusable",
     "A key exists but cannot be used for the operation (expired, revoked, no such capability)."},
    {Code::noSecretKey, "connector.error.no_secret_key",
     "The operation needs a secret key that the keyring does not hold."},
    {Code::passphrasePromptCancelled, "connector.error.passphrase_prompt_cancelled",
     "The user cancelled GnuPG's passphrase prompt."},
    {Code::passphrasePromptUnavailable, "connector.error.passphrase_prompt_unavailable",
     "GnuPG could not show a passphrase prompt: there is no desktop session, or, with sessionType, "
     "the pinentry in pinentryProgram could not open on that session."},
    {Code::badPassphrase, "connector.error.bad_passphrase",
     "The passphrase typed at GnuPG's prompt was wrong."},
    {Code::outputTooLarge, "connector.error.output_too_large",
     "GnuPG's output is larger than the connector hands back."},
    {Code::gnupgTimedOut, "connector.error.gnupg_timed_out",
     "GnuPG did not finish within the time one request may take, and was stopped."},
    {Code::connectorStopping, "connector.error.connector_stopping",
     "The connector stopped while the request ran or waited its turn, and stopped GnuPG with it."},
    {Code::notEnoughMemory, "connector.error.not_enough_memory",
     "The connector ran out of memory for the request."},
    {Code::confirmationInvalid, "connector.error.confirmation_invalid",
     "The confirmation token is malformed, unknown or already used."},
    {Code::confirmationExpired, "connector.error.confirmation_expired",
     "The confirmation token has expired."},
    {Code::confirmationMismatch, "connector.error.confirmation_mismatch",
     "The confirmation token was issued for another operation, key or parameters."},
    {Code::tooManyConfirmations, "connector.error.too_many_confirmations",
     "Too many confirmation tokens are pending."},
    {Code::gnupgFailed, "connector.error.gnupg_failed",
     "GnuPG failed for a reason not told apart above; gnupgErrorCode and the text say more."},
    {Code::keyringLocked, "connector.error.keyring_locked",
     "Another process holds GnuPG's lock on the keyring; the text names it. GnuPG was stopped "
     "instead of waiting for it."},
}};

// nameOf indexes the table by the enumeration.
constexpr bool inEnumerationOrder() {
    for (std::size_t index = 0; index < table.size(); ++index) {
        if (static_cast<std::size_t>(table[index].code) != index) {
            return false;
        }
    }
    // Ties the table's length to the last enumerator: keyringLocked is 22, and 22 + 1 matches the
    // 23 rows. Appending a code means naming the new last one here.
    return static_cast<std::size_t>(Code::keyringLocked) + 1 == table.size();
}
static_assert(inEnumerationOrder());

} // namespace

// The span views static storage, so it stays valid for the life of the program.
std::span<const ConnectorErrorCodeInfo> all() {
    return table;
}

std::string_view nameOf(ConnectorErrorCode code) {
    // There is no range check: the code must be a real enumerator, since a number cast from
    // elsewhere could index past the last row. The view points at a string literal, which is what
    // lets ConnectorError use its data() as a C string.
    return table[static_cast<std::size_t>(code)].name;
}

std::optional<ConnectorErrorCode> named(std::string_view name) {
    // The projection compares the name column only, byte for byte: "connector.error.key_not_found"
    // stops at row 7 and yields keyNotFound.
    const auto found = std::ranges::find(table, name, &ConnectorErrorCodeInfo::name);
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->code;
}

Error withCode(Error error, ConnectorErrorCode code) {
    // The name is copied into the error, replacing a cause set earlier; the error's other members
    // stay as they came.
    error.errorCode = std::string(nameOf(code));
    return error;
}

ConnectorErrorCode of(const Error& error) {
    // A cause that matches no row falls back to gnupgFailed, so callers get a valid code in every
    // case.
    return named(error.errorCode).value_or(Code::gnupgFailed);
}

} // namespace ondrik::ConnectorErrorCodes
