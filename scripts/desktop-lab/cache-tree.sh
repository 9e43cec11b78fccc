#!/bin/sh
# Runs as root inside the lab's Debian tree before it is cached: the desktop, GnuPG and
# Flatpak packages, the connector's dependencies, and a Flatpak runtime made of the tree.
# Usage: cache-tree.sh PACKAGE.deb PACKAGE...
set -eu
deb=$1
shift
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "$@"
# Its dependencies stay cached; the package itself is installed afresh in every run.
apt-get install -y -qq --no-install-recommends "$deb"
dpkg --purge ondrik-gpg-connector
apt-get clean

# A runtime of the tree's own /usr (hard links: the copy costs no space), its /etc inside.
runtime=/var/tmp/lab-runtime
repo=/var/lib/ondrik-lab/repo
rm -rf "$runtime" "$repo"
mkdir -p "$runtime/files" "$repo"
cp -al /usr "$runtime/usr"
cp -a /etc "$runtime/usr/etc"
cat >"$runtime/metadata" <<'METADATA'
[Runtime]
name=org.example.Platform
runtime=org.example.Platform/x86_64/1
sdk=org.example.Platform/x86_64/1
METADATA
ostree init --mode=archive-z2 --repo="$repo"
flatpak build-export --runtime "$repo" "$runtime" 1 >/dev/null
# Flatpak asks the parental controls service on the system bus; any bus will do here.
DBUS_SYSTEM_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1)
export DBUS_SYSTEM_BUS_ADDRESS
flatpak --system remote-add --no-gpg-verify lab "file://$repo"
flatpak --system install -y --noninteractive lab runtime/org.example.Platform/x86_64/1
# Each run exports its apps into a new repository at the same place.
rm -rf "$runtime" "$repo"
