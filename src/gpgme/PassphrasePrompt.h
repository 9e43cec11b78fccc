#pragma once

#include "protocol/ConnectorErrorCode.h"

#include <optional>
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
    std::string_view message;
    ConnectorErrorCode code;

    bool operator==(const Refusal&) const = default;
};

// The refusal a GnuPG error code stands for; nullopt for a code that is no prompt's. A cancel
// without a display to show a prompt on was no one's choice: gpg reports it where the prompt
// could not be shown.
std::optional<Refusal> refusalForErrorCode(unsigned code);

// The same, for what a gpg that failed wrote (its messages are in English: it runs in the
// C.UTF-8 locale).
std::optional<Refusal> refusalForGPGOutput(std::string_view output);

} // namespace PassphrasePrompt
} // namespace ondrik
