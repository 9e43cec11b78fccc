/*
 * Words the message for a passphrase prompt that could not open, in English or in the user's
 * language. Both methods choose the same pattern and fill it with the same arguments, so the two
 * texts differ only in language.
 */
#include "protocol/PromptSession.h"

#include "platform/Strings.h"

namespace ondrik {

namespace {

// pinentry-gtk2 and other X11-only pinentries cannot open on Wayland without Xwayland; these two
// can.
constexpr const char* onWayland =
    "GnuPG could not ask for the passphrase: its pinentry %1 could not show a prompt on this "
    "Wayland desktop session. Install pinentry-gnome3 or pinentry-qt, which can, and choose it "
    "(update-alternatives --config pinentry, or pinentry-program in gpg-agent.conf), or let "
    "gpg-agent cache the passphrase first.";
constexpr const char* onOtherSession =
    "GnuPG could not ask for the passphrase: its pinentry %1 could not show a prompt on this %2 "
    "desktop session. Check that it works there or choose another (update-alternatives --config "
    "pinentry, or pinentry-program in gpg-agent.conf), or let gpg-agent cache the passphrase "
    "first.";

// Only the exact text "wayland" selects the first pattern; an empty or unfamiliar type gets the
// general one. The first has no %2, since it names the session itself.
const char* patternFor(const std::string& type) {
    return type == "wayland" ? onWayland : onOtherSession;
}

// Types other than "x11" are shown as they came.
std::string sessionName(const std::string& type) {
    return type == "x11" ? "X11" : type;
}

} // namespace

std::string PromptSession::englishMessage() const {
    return Strings::substituted(patternFor(type), {pinentryProgram, sessionName(type)});
}

std::string PromptSession::translatedMessage() const {
    return Strings::translated(patternFor(type), {pinentryProgram, sessionName(type)});
}

} // namespace ondrik
