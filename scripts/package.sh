#!/usr/bin/env bash
# Builds the Debian packages from the install rules in a Release build of its
# own (build-package/): the connector (ondrik-gpg-connector) and the client library's
# development package with the maker's tools (libondrik-gpg-client-dev). Checks them with
# lintian; no lintian error may remain.
# Extra arguments go to CMake, e.g. -DONDRIK_CLIENT_TEAM_PUBLIC_KEY=... for a
# release that admits the maker's signed Ondrik instead of a development key.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh lintian dpkg-dev

cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DONDRIK_BUILD_TESTS=OFF -DONDRIK_BUILD_BENCHMARKS=OFF "$@"
cmake --build build-package -j"$(nproc)"
rm -f build-package/*.deb
(cd build-package && cpack -G DEB)

packages=(build-package/*.deb)
[ ${#packages[@]} -eq 2 ] || { echo "expected two packages, got: ${packages[*]}" >&2; exit 1; }
# Warnings are shown; only errors fail the run.
lintian --fail-on error --info "${packages[@]}"
# A main application builds against the development package's files alone.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x build-package/libondrik-gpg-client-dev_*.deb "$unpacked"
bash tests/packaging/build-application.sh "$unpacked" /usr cmake c++
echo "Built ${packages[*]}"
