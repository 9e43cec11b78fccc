/*
 * Translates GnuPG's prompt failures, given as an error code or as the text gpg wrote, into the
 * message and connector code the user gets. Text is first mapped to a code through promptFailures;
 * both ways then meet in refusalForErrorCode, where the presence of a display decides the wording.
 * Refusal::applied puts the outcome onto an existing error.
 */
#include "gpgme/PassphrasePrompt.h"

#include "gpgme/PinentryProgram.h"
#include "gpgme/SessionDisplay.h"

#include <array>
#include <gpg-error.h>

namespace ondrik::PassphrasePrompt {

namespace {

struct PromptFailure {
    unsigned code;
    std::string_view text;
};

// libgpg-error's own English texts for the codes.
constexpr std::array<PromptFailure, 5> promptFailures{{
    {GPG_ERR_CANCELED, "Operation cancelled"},
    {GPG_ERR_FULLY_CANCELED, "Operation fully cancelled"},
    {GPG_ERR_ENOTTY, "Inappropriate ioctl for device"},
    {GPG_ERR_NO_PIN_ENTRY, "No pinentry"},
    {GPG_ERR_PIN_ENTRY, "pinentry error"},
}};

Refusal cancelled() {
    return Refusal{cancelledMessage, ConnectorErrorCode::passphrasePromptCancelled, std::nullopt};
}

// With a display, the user is logged in: what failed is the pinentry on that session.
Refusal impossible() {
    if (!SessionDisplay::isAvailable()) {
        return Refusal{impossibleMessage, ConnectorErrorCode::passphrasePromptUnavailable,
                       std::nullopt};
    }
    PromptSession session{SessionDisplay::sessionType(),
                          PinentryProgram::current().value_or("pinentry")};
    // Built first, because session is moved into the refusal afterwards.
    std::string message = session.englishMessage();
    return Refusal{std::move(message), ConnectorErrorCode::passphrasePromptUnavailable,
                   std::move(session)};
}

} // namespace

Error Refusal::applied(Error error) const {
    error.message = message;
    // Without a session, the error's session fields stay as they came in.
    if (session) {
        error.sessionType = session->type;
        error.pinentryProgram = session->pinentryProgram;
    }
    return ConnectorErrorCodes::withCode(std::move(error), code);
}

std::optional<Refusal> refusalForErrorCode(unsigned code) {
    if (code == GPG_ERR_CANCELED || code == GPG_ERR_FULLY_CANCELED) {
        return SessionDisplay::isAvailable() ? cancelled() : impossible();
    }
    // The two cancel codes have returned above, so a match here is one of the other three.
    for (const PromptFailure& failure : promptFailures) {
        if (failure.code == code) {
            return impossible();
        }
    }
    return std::nullopt;
}

std::optional<Refusal> refusalForGPGOutput(std::string_view output) {
    for (const PromptFailure& failure : promptFailures) {
        // The colon and space anchor the text behind a message prefix: "gpg: signing failed: No
        // pinentry" matches the fourth entry. If several texts occur, table order decides, not
        // their place in the output.
        if (output.find(": " + std::string(failure.text)) != std::string_view::npos) {
            return refusalForErrorCode(failure.code);
        }
    }
    return std::nullopt;
}

} // namespace ondrik::PassphrasePrompt
