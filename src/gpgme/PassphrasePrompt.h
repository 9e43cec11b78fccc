#pragma once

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

// The message for a GnuPG error code that stands for a prompt that gave no passphrase;
// nullopt for any other code. A cancel without a display to show a prompt on was no one's
// choice: gpg reports it where the prompt could not be shown.
std::optional<std::string> messageForErrorCode(unsigned code);

// The same, for what a gpg that failed wrote (its messages are in English: it runs in the
// C.UTF-8 locale).
std::optional<std::string> messageForGPGOutput(std::string_view output);

} // namespace PassphrasePrompt
} // namespace ondrik
