#!/usr/bin/env bash
# Installs the build into a throw-away prefix and checks what a distribution
# and a main application's developer rely on there.
# Usage: install-layout.sh CMAKE BUILD_DIR CXX [EXTRA_LINK_FLAGS]
set -euo pipefail
cmake=$1 build=$2 cxx=$3 extra_flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
app=com.brisolve.ondrik.gpgconnector
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Stripped, as the package is, which the client's signature must survive.
"$cmake" --install "$build" --prefix "$prefix" --strip >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name ondrik-gpg-client.pc -path '*/pkgconfig/*')")
[ -d "$libdir" ] || { echo "FAIL: no ondrik-gpg-client.pc installed" >&2; exit 1; }

expected=(
    bin/ondrik-gpg-connector bin/ondrik-gpg-client bin/ondrik-codesign bin/ondrik-update-sign
    include/ondrik/gpg-client/ConnectorErrorCode.h
    share/locale/de/LC_MESSAGES/ondrik-gpg-connector.mo
    "share/applications/$app.desktop"
    "share/metainfo/$app.metainfo.xml"
    "share/icons/hicolor/scalable/apps/$app.svg"
    "share/icons/hicolor/48x48/apps/$app.png"
    lib/systemd/user/ondrik-gpg-connector.service lib/systemd/user/ondrik-gpg-connector.socket
    share/man/man1/ondrik-gpg-connector.1.gz share/man/man1/ondrik-gpg-client.1.gz
    share/man/man1/ondrik-codesign.1.gz share/man/man1/ondrik-update-sign.1.gz
    share/man/de/man1/ondrik-gpg-connector.1.gz share/man/de/man1/ondrik-gpg-client.1.gz
    share/man/de/man1/ondrik-codesign.1.gz share/man/de/man1/ondrik-update-sign.1.gz
)
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "missing $file"
done
[ -f "$libdir/../libondrik-gpg-client.a" ] || fail "missing the client archive"
[ -f "$libdir/../cmake/OndrikGPGClient/OndrikGPGClientConfig.cmake" ] ||
    fail "missing the CMake package of the client library"
# The window and the update check lie in a module of their own, which only they load: the
# connector itself needs no Qt and no libcurl, and refuses a module that others may write.
module=$(dirname "$libdir")/ondrik-gpg-connector/ondrik-gpg-connector-desktop.so
[ -f "$module" ] || fail "missing the module of the window and the update check"
if readelf -d "$prefix/bin/ondrik-gpg-connector" | grep -E 'NEEDED.*(libQt|libcurl)'; then
    fail "the connector itself links the window's or the update check's libraries"
fi
refused="missing or not safely installed"
"$prefix/bin/ondrik-gpg-connector" --check-for-updates >"$work/update.log" 2>&1 || true
! grep -q "$refused" "$work/update.log" || fail "the installed connector: $(cat "$work/update.log")"
chmod g+w "$module"
"$prefix/bin/ondrik-gpg-connector" --check-for-updates >"$work/update.log" 2>&1 || true
grep -q "$refused" "$work/update.log" || fail "a module the group may write was loaded"
chmod g-w "$module"
for program in "$prefix"/bin/*; do
    case $program in *.ondrik-signature) continue ;; esac
    [ -x "$program" ] || fail "$program is not executable"
done
if [ -f "$build/development-team/team.public" ]; then
    cache_value() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }
    "$prefix/bin/ondrik-codesign" verify --public-key "@$build/development-team/team.public" \
        --identifier "$(cache_value ONDRIK_COMMAND_LINE_CLIENT_IDENTIFIER)" \
        --team "$(cache_value ONDRIK_CLIENT_TEAM_IDENTIFIER)" "$prefix/bin/ondrik-gpg-client" ||
        fail "the installed client's signature"
fi

desktop-file-validate "$prefix/share/applications/$app.desktop" || fail "desktop entry"
grep -qx "Exec=ondrik-gpg-connector --window" "$prefix/share/applications/$app.desktop" ||
    fail "desktop entry does not start the window"
appstreamcli validate --no-net "$prefix/share/metainfo/$app.metainfo.xml" >"$work/appstream.log" ||
    { cat "$work/appstream.log" >&2; fail "metainfo"; }

# The rest of the units is checked with ExecStart pointed at this prefix, since
# systemd looks for the bare name only in the system's own bin folders.
if command -v systemd-analyze >/dev/null; then
    mkdir -m 700 "$work/runtime"
    sed "s|^ExecStart=ondrik-gpg-connector|ExecStart=$prefix/bin/ondrik-gpg-connector|" \
        "$prefix/lib/systemd/user/ondrik-gpg-connector.service" >"$work/ondrik-gpg-connector.service"
    cp "$prefix/lib/systemd/user/ondrik-gpg-connector.socket" "$work/"
    XDG_RUNTIME_DIR=$work/runtime MANPATH=$prefix/share/man \
        systemd-analyze --user verify "$work/ondrik-gpg-connector.service" \
        "$work/ondrik-gpg-connector.socket" || fail "systemd units"
fi

for page in "$prefix"/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' man --warnings -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# The client library is the client's alone: nothing of the connector's engine, handler or
# admission, no code signing or login item, no Unicode tables, and no thread it would start inside
# the main application, in the archive or in what pkg-config asks a main application to link.
archive=$(dirname "$libdir")/libondrik-gpg-client.a
[ -f "$archive" ] || fail "no client library installed"
symbols=$(nm -C "$archive")
connector_parts='gpgme|RequestHandler|Handler::|ClientAdmission|readRequestFrame|writeReadyFrame'
connector_parts+='|writeReplyFrame|errorObject|ErrorObject|CodeSignature|signExecutable|SigningFile'
connector_parts+='|TeamKey|LoginItem|autostart|icu_|std::thread|pthread_create|KeptBlocks'
if foreign=$(grep -iE "$connector_parts" <<<"$symbols"); then
    fail "the client library carries the connector's parts: $(head -n 3 <<<"$foreign")"
fi
if grep -qE 'icu|-ldl|gpgme|gpg-error' "$libdir/ondrik-gpg-client.pc"; then
    fail "pkg-config asks for the connector's libraries"
fi

# A main application builds and links against the development files alone, through pkg-config
# and through CMake's package.
development=$work/development
"$cmake" --install "$build" --prefix "$development" --component development >"$work/install.log"
[ ! -e "$development/bin/ondrik-gpg-connector" ] || fail "the development files hold the connector"
bash "$(dirname "$0")/build-application.sh" "" "$development" "$cmake" "$cxx" "$extra_flags" \
    "$work/ondrik-example" || fail "a main application against the development files"

# A German locale of our own: gettext ignores LANGUAGE under C.UTF-8 on newer C libraries.
mkdir -p "$work/locale"
localedef -i de_DE -f UTF-8 "$work/locale/de_DE.UTF-8" >/dev/null 2>&1 || true
german=(env LOCPATH="$work/locale" LANG=de_DE.UTF-8 LANGUAGE=de)

# The installed connector answers in English with the failure's code, whatever its locale.
reply=$(echo '{"protocolVersion":99,"operation":"status"}' |
    "${german[@]}" "$prefix/bin/ondrik-gpg-connector" --stdio || true)
[[ $reply == *'"error":"Ondrik and the GPG Connector use incompatible protocol versions."'* &&
    $reply == *'"errorCode":"connector.error.protocol_mismatch"'* ]] ||
    fail "no English failure with its code from the installed connector: $reply"

# Beside the installed connector, serving a throw-away account home in a mount namespace of its
# own (so no keyring of the account is reached; that needs root): the installed client tells a
# failure in German by its code, and the example main application, signed as the main
# application, does its everyday work. Only a signed program is admitted.
if [ -f "$build/development-team/team.public" ] && [ -f "$work/ondrik-example" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: running beside the installed connector needs root for its own home"
    else
        cache_value() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }
        "$prefix/bin/ondrik-codesign" sign --secret-key "$build/development-team/team.secret" \
            --identifier "$(cache_value ONDRIK_CLIENT_IDENTIFIER)" \
            --team "$(cache_value ONDRIK_CLIENT_TEAM_IDENTIFIER)" "$work/ondrik-example" >/dev/null
        unshare --mount --propagation private -- bash "$(dirname "$0")/beside-installed-connector.sh" \
            "$prefix" "$work" "${german[@]}" || fail "beside the installed connector"
    fi
fi

[ "$failures" -eq 0 ] || exit 1
echo "install layout ok"
