#!/usr/bin/env bash
# Builds the Debian package from the install rules in a Release build of its
# own (build-package/) and checks it with lintian; no lintian error may remain.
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

package=$(ls build-package/*.deb)
# Warnings are shown; only errors fail the run.
lintian --fail-on error --info "$package"
echo "Built $package"
