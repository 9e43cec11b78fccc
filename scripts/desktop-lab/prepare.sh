#!/bin/sh
# Runs as root inside a copy of the cached tree before it boots: installs this build's
# package, makes the user with what they would have set up themselves, and installs the two
# Flatpak apps.  Usage: prepare.sh FOLDER SETUP
# FOLDER holds the package, the signed client and the session target. SETUP is "enabled" (the
# user enabled the unit and "Open at login") or "installed" (nothing switched on, the connector
# leaving after a short quiet period so the lab sees it go).
set -eu
lab=$1
setup=$2
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "$lab"/*.deb

useradd -m -s /bin/bash tester
# What loginctl enable-linger does: the user's manager starts at boot.
mkdir -p /var/lib/systemd/linger
touch /var/lib/systemd/linger/tester
install -m 0644 "$lab/ondrik-lab-session.target" /etc/systemd/user/

as_tester() {
    runuser -u tester -- env -i HOME=/home/tester USER=tester LOGNAME=tester \
        PATH=/usr/bin:/bin "$@"
}

# A Wayland login's compositor, without X11 so that nothing can fall back to it.
# shellcheck disable=SC2016 # expanded by the user's shell
as_tester sh -c 'mkdir -p "$HOME/.config/sway" && printf "xwayland disable\n" >"$HOME/.config/sway/config"'

if [ "$setup" = installed ]; then
    mkdir -p /etc/systemd/user/ondrik-gpg-connector.service.d
    printf '[Service]\nEnvironment=ONDRIK_GPG_CONNECTOR_QUIET_SECONDS=10\n' \
        >/etc/systemd/user/ondrik-gpg-connector.service.d/lab-quiet-period.conf
else
    # The user's own choices: the unit from every login, and "Open at login", whose switch
    # writes this entry (the text src/platform/LoginItem.cpp writes).
    as_tester systemctl --user enable ondrik-gpg-connector.service
    # shellcheck disable=SC2016 # expanded by the user's shell
    as_tester sh -c 'umask 077 && mkdir -p "$HOME/.config/autostart" &&
        cat >"$HOME/.config/autostart/com.brisolve.ondrik.gpgconnector.desktop"' <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Ondrik GPG Connector
Comment=Keeps your system GPG keyring available to Ondrik after you sign in.
Exec="/usr/bin/ondrik-gpg-connector"
Icon=com.brisolve.ondrik.gpgconnector
Terminal=false
X-GNOME-Autostart-enabled=true
ENTRY
fi

# The main application and another app, both the build's signed client, with no permission.
repo=/var/lib/ondrik-lab/repo
rm -rf "$repo"
ostree init --mode=archive-z2 --repo="$repo"
for app in com.brisolve.ondrik org.example.Other; do
    folder=/var/tmp/lab-app-$app
    rm -rf "$folder"
    flatpak build-init "$folder" "$app" org.example.Platform org.example.Platform 1
    mkdir -p "$folder/files/bin"
    install -m 0755 "$lab/ondrik-gpg-client" "$folder/files/bin/ondrik-gpg-client"
    install -m 0644 "$lab/ondrik-gpg-client.ondrik-signature" \
        "$folder/files/bin/ondrik-gpg-client.ondrik-signature"
    flatpak build-finish "$folder" --command=ondrik-gpg-client >/dev/null
    flatpak build-export "$repo" "$folder" stable >/dev/null
    rm -rf "$folder"
done
DBUS_SYSTEM_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1)
export DBUS_SYSTEM_BUS_ADDRESS
flatpak --system install -y --noninteractive lab \
    app/com.brisolve.ondrik/x86_64/stable app/org.example.Other/x86_64/stable
