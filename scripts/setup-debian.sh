#!/usr/bin/env bash
# Installs the Debian packages (12, 13 or unstable) the connector needs to build,
# run and test.
# Only what is missing is installed; works as root or through sudo. Arguments
# name further packages a caller needs (scripts/package.sh adds lintian, scripts/desktop-lab.sh
# debootstrap and systemd-container).
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    nlohmann-json3-dev libsodium-dev gettext libicu-dev libcurl4-openssl-dev libssl-dev
    ca-certificates
    libgpgme-dev libgpg-error-l10n gnupg gpg-agent gpgsm pinentry-curses
    qt6-base-dev qt6-qpa-plugins adwaita-icon-theme
    desktop-file-utils appstream man-db locales
    libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xdotool bubblewrap
    clang-format clang-tidy cppcheck clang libclang-rt-dev
    "$@"
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "Installing ${missing[*]} needs root: run this as root or install sudo." >&2
    exit 1
fi

echo "Installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq </dev/null >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >&2
