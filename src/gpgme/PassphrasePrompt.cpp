#include "gpgme/PassphrasePrompt.h"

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

constexpr Refusal cancelled{cancelledMessage, ConnectorErrorCode::passphrasePromptCancelled};
constexpr Refusal impossible{impossibleMessage, ConnectorErrorCode::passphrasePromptUnavailable};

} // namespace

std::optional<Refusal> refusalForErrorCode(unsigned code) {
    if (code == GPG_ERR_CANCELED || code == GPG_ERR_FULLY_CANCELED) {
        return SessionDisplay::isAvailable() ? cancelled : impossible;
    }
    for (const PromptFailure& failure : promptFailures) {
        if (failure.code == code) {
            return impossible;
        }
    }
    return std::nullopt;
}

std::optional<Refusal> refusalForGPGOutput(std::string_view output) {
    for (const PromptFailure& failure : promptFailures) {
        if (output.find(": " + std::string(failure.text)) != std::string_view::npos) {
            return refusalForErrorCode(failure.code);
        }
    }
    return std::nullopt;
}

} // namespace ondrik::PassphrasePrompt
