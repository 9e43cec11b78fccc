#!/usr/bin/env bash
# Runs in a mount namespace of its own: binds WORK/home over the account's home, starts PREFIX's
# connector headless on it, and checks the installed client's German failure and the example main
# application (WORK/ondrik-example, signed) against it; stops everything it started.
# Usage: beside-installed-connector.sh PREFIX WORK GERMAN-ENVIRONMENT...
set -euo pipefail
prefix=$1 work=$2
shift 2
german=("$@")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

home=$work/home
mkdir -p "$work/runtime" "$home/.gnupg"
chmod 700 "$work/runtime" "$home" "$home/.gnupg"
mount --bind "$home" "$(getent passwd "$(id -u)" | cut -d: -f6)"
around=(env XDG_RUNTIME_DIR="$work/runtime" HOME="$home" GNUPGHOME="$home/.gnupg")
connector=""
stop() {
    [ -z "$connector" ] || kill "$connector" 2>/dev/null || true
    gpgconf --homedir "$home/.gnupg" --kill all 2>/dev/null || true
}
trap stop EXIT
"${around[@]}" gpg --batch --quiet --passphrase '' \
    --quick-generate-key 'Example <example@example.org>' default default never 2>/dev/null

"${around[@]}" "${german[@]}" "$prefix/bin/ondrik-gpg-connector" --headless \
    >"$work/connector.log" 2>&1 &
connector=$!
missing=0123456789ABCDEF0123456789ABCDEF01234567
told=""
for _ in $(seq 100); do
    told=$("${around[@]}" "${german[@]}" "$prefix/bin/ondrik-gpg-client" \
        find-key "$missing" 2>&1 || true)
    case $told in *"läuft nicht"*) sleep 0.1 ;; *) break ;; esac
done
[ "$told" = "ondrik-gpg-client: Schlüssel nicht gefunden: $missing" ] ||
    fail "no German text from the installed client: $told"

if ! everyday=$("${around[@]}" "$work/ondrik-example" 2>&1) ||
    [[ $everyday != *"Decrypted unchanged; signature good."* ]]; then
    fail "the example main application: $everyday"
fi

kill "$connector"
wait "$connector" || fail "the installed connector did not stop cleanly: $(cat "$work/connector.log")"
connector=""
[ "$failures" -eq 0 ]
