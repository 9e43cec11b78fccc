#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
directory=$1
shift
cmake -S . -B "$directory" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRIK_WERROR=ON "$@" </dev/null >&2
cmake --build "$directory" -j"$(nproc)" </dev/null >&2
