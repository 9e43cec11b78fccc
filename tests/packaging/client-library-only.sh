#!/usr/bin/env bash
# Configures, builds and installs the client library alone (ONDRIK_CLIENT_LIBRARY_ONLY) where
# Qt, ICU, libcurl, GPGME, libgpg-error, msgfmt and pkg-config are not installed: in a mount
# namespace of its own whose /usr hides every file of their packages. Then an application builds
# against the installed library with find_package. Needs root; skipped (77) otherwise.
# Usage: client-library-only.sh CMAKE SOURCE_DIR CXX
set -euo pipefail
cmake=$1 source=$2 cxx=$3

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "a mount namespace needs root; skipped"
        exit 77
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    unshare --mount --propagation private bash "$0" --inside "$work" "$@"
    exit
fi
work=$2 cmake=$3 source=$4 cxx=$5

# What the connector needs and the client library must not: every package holding one of these.
needed_by_the_connector=('*/gpgme.h' '*/gpg-error.h' '*/curl/curl.h' '*/unicode/uchar.h'
    '*/cmake/Qt6*' '*/bin/msgfmt' '*/bin/pkg-config' '*/bin/pkgconf')
mapfile -t packages < <(dpkg-query -S "${needed_by_the_connector[@]}" 2>/dev/null |
    sed 's/: .*//; s/, /\n/g' | sed 's/:.*//' | sort -u)

# An overlay over /usr with a whiteout (a 0:0 character device) for each of their files.
if ! mount -t tmpfs tmpfs "$work"; then
    echo "no tmpfs can be mounted here; skipped"
    exit 77
fi
mkdir "$work/upper" "$work/overlay-work"
dpkg-query -L "${packages[@]}" | while read -r path; do
    if [[ $path == /usr/* ]] && [ ! -d "$path" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then
        mkdir -p "$work/upper$(dirname "${path#/usr}")"
        mknod "$work/upper${path#/usr}" c 0 0
    fi
done
if ! mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/upper,workdir=$work/overlay-work" /usr; then
    echo "no overlay can be mounted over /usr here; skipped"
    exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
for header in gpgme.h gpg-error.h curl/curl.h unicode/uchar.h QtCore/QObject; do
    if echo "#include <$header>" | "$cxx" -x c++ -E -o /dev/null \
        -isystem "/usr/include/$("$cxx" -print-multiarch)/qt6" - 2>/dev/null; then
        fail "<$header> is still there"
    fi
done
for program in msgfmt pkg-config; do
    ! command -v "$program" >/dev/null || fail "$program is still there"
done
[ "$failures" -eq 0 ] || exit 1

build=$work/build prefix=$work/prefix
if ! "$cmake" -S "$source" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
    -DONDRIK_CLIENT_LIBRARY_ONLY=ON >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    fail "the client-only configure"
elif ! "$cmake" --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    fail "the client-only build"
elif ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "the client-only install"
fi
[ "$failures" -eq 0 ] || exit 1
[ ! -e "$prefix/bin" ] || fail "the client-only install holds programs: $(ls "$prefix/bin")"

bash "$(dirname "$0")/build-application.sh" "" "$prefix" "$cmake" "$cxx" ||
    fail "an application against the client-only install"
[ "$failures" -eq 0 ] || exit 1
echo "client library alone ok"
