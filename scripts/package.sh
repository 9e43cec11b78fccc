#!/usr/bin/env bash
# Builds the Debian packages from the install rules in a Release build of its
# own (build-package/): the connector (ondrik-gpg-connector) and the client library's
# development package with the maker's tools (libondrik-gpg-client-dev), with Debian's hardening
# flags (dpkg-buildflags, every hardening feature). Checks them with lintian, where no error may
# remain, and every program and the connector's module with hardening-check.
# Extra arguments go to CMake, e.g. -DONDRIK_CLIENT_TEAM_PUBLIC_KEY=... for a
# release that admits the maker's signed Ondrik instead of a development key.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh lintian dpkg-dev devscripts

# Stack protector, fortified functions, read-only relocations bound at once, and PIE, as
# Debian's own packages are built; given to CMake outright, since its cache keeps the flags of
# the first configure.
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
compile_flags="$(flag CPPFLAGS) $(flag CXXFLAGS)"
link_flags=$(flag LDFLAGS)
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$compile_flags" -DCMAKE_C_FLAGS="$(flag CPPFLAGS) $(flag CFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_SHARED_LINKER_FLAGS="$link_flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$link_flags" \
    -DONDRIK_BUILD_TESTS=OFF -DONDRIK_BUILD_BENCHMARKS=OFF "$@"
cmake --build build-package -j"$(nproc)"
rm -f build-package/*.deb
(cd build-package && cpack -G DEB)

packages=(build-package/*.deb)
[ ${#packages[@]} -eq 2 ] || { echo "expected two packages, got: ${packages[*]}" >&2; exit 1; }
unpacked=$(mktemp -d)
programs=$(mktemp -d)
scratch=$(mktemp -d)
trap 'rm -rf "$unpacked" "$programs" "$scratch"' EXIT
# Warnings are shown; only errors fail the run. lintian leaves its caches (mldbm-elf-*) in the
# temporary folder; this one goes afterwards.
TMPDIR=$scratch lintian --fail-on error --info "${packages[@]}"
for package in "${packages[@]}"; do
    dpkg-deb -x "$package" "$programs"
done
executables=()
for program in "$programs"/usr/bin/*; do
    case $program in *.ondrik-signature) ;; *) executables+=("$program") ;; esac
done
# The module of the window and the update check is built with the same flags.
executables+=("$programs"/usr/lib/*/ondrik-gpg-connector/*.so)
# Where dpkg-buildflags offers no control-flow protection (Debian 12's does not), Debian's own
# packages, gpg among them, have none; hardening-check asks for it only where it is offered.
checks=()
[[ $compile_flags == *-fcf-protection* ]] || checks+=(--nocfprotection)
hardening-check "${checks[@]}" "${executables[@]}"
# A main application builds against the development package's files alone.
dpkg-deb -x build-package/libondrik-gpg-client-dev_*.deb "$unpacked"
bash tests/packaging/build-application.sh "$unpacked" /usr cmake c++
echo "Built ${packages[*]}"
