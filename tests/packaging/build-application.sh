#!/usr/bin/env bash
# Builds the example main application (examples/main-application) against the client library
# installed for PREFIX (into DESTDIR, as a package's files are unpacked elsewhere; empty when
# installed in place), with find_package(OndrikGPGClient CONFIG) and, where pkg-config is
# installed, with pkg-config; says which way failed. PROGRAM, when given, receives the program
# find_package built.
# Usage: build-application.sh DESTDIR PREFIX CMAKE CXX [EXTRA_FLAGS [PROGRAM]]
set -euo pipefail
destdir=$1 prefix=$2 cmake=$3 cxx=$4 extra_flags=${5:-} program=${6:-}
example=$(cd "$(dirname "$0")/../../examples/main-application" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The example main application, copied as its developers would start from it.
cp "$example/main.cpp" "$example/CMakeLists.txt" "$work/"
if ! "$cmake" -S "$work" -B "$work/build" -DCMAKE_PREFIX_PATH="$destdir$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >"$work/cmake.log" 2>&1 ||
    ! "$cmake" --build "$work/build" >>"$work/cmake.log" 2>&1; then
    cat "$work/cmake.log" >&2
    fail "building against the client library with find_package(OndrikGPGClient)"
elif [ -n "$program" ]; then
    cp "$work/build/ondrik-example" "$program"
fi

if command -v pkg-config >/dev/null; then
    pc=$(find "$destdir$prefix" -name ondrik-gpg-client.pc -path '*/pkgconfig/*')
    # shellcheck disable=SC2086
    if [ -z "$pc" ] || ! flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_SYSROOT_DIR=$destdir \
        pkg-config --cflags --libs ondrik-gpg-client); then
        fail "pkg-config finds no ondrik-gpg-client under $destdir$prefix"
    elif ! "$cxx" -std=c++20 $extra_flags -o "$work/app" "$work/main.cpp" $flags; then
        fail "linking against the client library with pkg-config"
    fi
fi
[ "$failures" -eq 0 ] || exit 1
