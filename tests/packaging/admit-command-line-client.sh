#!/usr/bin/env bash
# Configures a release build (one with a team key) with each spelling of
# ONDRIK_ADMIT_COMMAND_LINE_CLIENT and checks whether the command-line client is
# admitted; only configures, never builds.
# Usage: admit-command-line-client.sh CMAKE SOURCE_DIR CXX
set -euo pipefail
cmake=$1 source=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
team_key=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
bundle=$work/generated/MainBundleInfo.cpp
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# One build directory for every case, so the compiler is probed once.
configure() {
    rm -f "$bundle"
    "$cmake" -S "$source" -B "$work" -DCMAKE_CXX_COMPILER="$cxx" \
        -DONDRIK_CLIENT_TEAM_PUBLIC_KEY="$team_key" -DONDRIK_ADMIT_COMMAND_LINE_CLIENT="$1" \
        -DONDRIK_BUILD_TESTS=OFF -DONDRIK_BUILD_BENCHMARKS=OFF >"$work/configure.log" 2>&1
}

# value:outcome; a rejected value fails the configure.
cases=(auto:refused Auto:refused OFF:refused on:admitted yes:rejected 0FF:rejected maybe:rejected)
for entry in "${cases[@]}"; do
    value=${entry%%:*} expected=${entry#*:}
    if ! configure "$value"; then
        outcome=rejected
        # CMake wraps the message, so its words are compared with the line breaks gone.
        [[ $(tr -s ' \n' ' ' <"$work/configure.log") == *"is \"$value\"; it must be AUTO, ON or OFF"* ]] ||
            { cat "$work/configure.log" >&2; fail "$value failed without naming the values"; }
    elif [ ! -f "$bundle" ]; then
        outcome="configured without $bundle"
    elif grep -q ONDRIK_ADMITTED_COMMAND_LINE_CLIENT_IDENTIFIER "$bundle"; then
        outcome=admitted
    else
        outcome=refused
    fi
    [ "$outcome" = "$expected" ] || fail "$value: $outcome, expected $expected"
done
[ "$failures" -eq 0 ] || exit 1
echo "command-line client setting ok"
