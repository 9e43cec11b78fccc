#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ondrik {

// The desktop session a passphrase prompt appears in. gpg-agent shows its pinentry on the
// display of the gpg that needs the key, so every gpg the connector starts must carry the
// session's display. A connector started before the desktop login (the user unit) has none of
// its own: it takes the one the user's systemd manager holds when a request comes, as a unit
// started after the login would have been given.
namespace SessionDisplay {

// Remembers whether the connector's own environment names a display; call once at start,
// before any other thread runs. A display of its own is kept and the manager never asked,
// unless the process belongs to a systemd service, whose display is the manager's of then.
void noteOwnEnvironment();

// Brings the display variables of the process, which gpg and GPGME's children inherit, up to
// what the user's systemd manager holds now; removes them when the session is gone. The
// manager is asked again only when a display server may have come or gone since it was last
// asked, since every question starts systemctl.
void refresh();

// Whether gpg started now would find a display to show a prompt on.
bool isAvailable();

// The type of that display's session: XDG_SESSION_TYPE where it says wayland or x11, else
// wayland where WAYLAND_DISPLAY is set, else x11.
std::string sessionType();

// Whether value may be handed to gpg as the display variable name: never with control
// characters, and XDG_SESSION_TYPE and QT_QPA_PLATFORM only in the shapes a session gives them,
// since pinentry picks its window system by them.
bool isAcceptableValue(std::string_view name, std::string_view value);

// The display variables among the lines of "systemctl --user show-environment"; values that
// systemd had to quote, or that are not acceptable, are left out.
std::map<std::string, std::string> variablesOfManagerEnvironment(std::string_view listing);

} // namespace SessionDisplay
} // namespace ondrik
