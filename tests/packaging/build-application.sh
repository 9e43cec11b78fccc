#!/usr/bin/env bash
# Builds a small main application against the client library installed for PREFIX (into
# DESTDIR, as a package's files are unpacked elsewhere; empty when installed in place), with
# find_package(OndrikGPGClient CONFIG) and, where pkg-config is installed, with pkg-config; says
# which way failed.
# Usage: build-application.sh DESTDIR PREFIX CMAKE CXX [EXTRA_FLAGS]
set -euo pipefail
destdir=$1 prefix=$2 cmake=$3 cxx=$4 extra_flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cat >"$work/app.cpp" <<'CPP'
#include "client/GPGConnectorClient.h"
#include <ondrik/gpg-client/ConnectorErrorCode.h>
int main() {
    const auto client = ondrik::GPGConnectorClient::connect(
        ondrik::GPGConnectorClientLocation::fromEnvironment());
    return client ? 0 : 1;
}
CPP
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
find_package(OndrikGPGClient CONFIG REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE Ondrik::GPGClient)
CMAKE
if ! "$cmake" -S "$work" -B "$work/build" -DCMAKE_PREFIX_PATH="$destdir$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >"$work/cmake.log" 2>&1 ||
    ! "$cmake" --build "$work/build" >>"$work/cmake.log" 2>&1; then
    cat "$work/cmake.log" >&2
    fail "building against the client library with find_package(OndrikGPGClient)"
fi

if command -v pkg-config >/dev/null; then
    pc=$(find "$destdir$prefix" -name ondrik-gpg-client.pc -path '*/pkgconfig/*')
    # shellcheck disable=SC2086
    if [ -z "$pc" ] || ! flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_SYSROOT_DIR=$destdir \
        pkg-config --cflags --libs ondrik-gpg-client); then
        fail "pkg-config finds no ondrik-gpg-client under $destdir$prefix"
    elif ! "$cxx" -std=c++20 $extra_flags -o "$work/app" "$work/app.cpp" $flags; then
        fail "linking against the client library with pkg-config"
    fi
fi
[ "$failures" -eq 0 ] || exit 1
