#pragma once

#include "platform/Result.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/PromptSession.h"

#include <optional>
#include <string>
#include <string_view>

namespace ondrik {

// What the user is told when gpg-agent's passphrase prompt did not give GnuPG a passphrase:
// the prompt was cancelled, or none could be shown at all. Both reach the user in place of
// GnuPG's own words ("Operation cancelled", "Inappropriate ioctl for device"), which name
// neither the prompt nor a way out.
namespace PassphrasePrompt {

inline constexpr const char* cancelledMessage = "The passphrase prompt was cancelled by the user.";
inline constexpr const char* impossibleMessage =
    "GnuPG could not ask for the passphrase: no passphrase prompt is possible without a "
    "desktop session. Log in to your desktop, or start the GPG Connector in it, or let "
    "gpg-agent cache the passphrase first.";

struct Refusal {
    std::string message;
    ConnectorErrorCode code;
    // Set where there was a desktop session and its pinentry could not open on it.
    std::optional<PromptSession> session = std::nullopt;

    bool operator==(const Refusal&) const = default;

    // error told as this refusal: its message, its code, and the session where there was one.
    Error applied(Error error) const;
};

// The refusal a GnuPG error code stands for; nullopt for a code that is no prompt's. A cancel
// without a display to show a prompt on was no one's choice: gpg reports it where the prompt
// could not be shown. A prompt that could not be shown although there is a display names the
// session and the pinentry that failed on it.
std::optional<Refusal> refusalForErrorCode(unsigned code);

// The same, for what a gpg that failed wrote (its messages are in English: it runs in the
// C.UTF-8 locale).
std::optional<Refusal> refusalForGPGOutput(std::string_view output);

} // namespace PassphrasePrompt
} // namespace ondrik
