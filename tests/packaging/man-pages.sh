#!/usr/bin/env bash
# Renders every man page, English and translated, as man shows it, and checks that the client's
# pages, in each language, name every option its --help lists.
# Usage: man-pages.sh SOURCE_DIR CLIENT
set -euo pipefail
source=$1 client=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

export LC_ALL=C.UTF-8 MANWIDTH=80
for page in "$source"/man/*.1 "$source"/man/*/*.1; do
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "$page does not render"
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# An option is a dash and a letter, then lower-case letters and dashes (-rKEY names -r), not
# preceded by a word (gpg-agent, add-user-id are no options).
options_in() { grep -oE '(^|[^[:alnum:]-])--?[a-zA-Z][a-z-]*' | sed -E 's/^[^-]+//' | sort -u; }
# The page's source with roff's escaped dashes and font changes undone.
plain() { sed -E 's/\\-/-/g; s/\\f[BIRP]//g' "$1"; }
options=$(XDG_RUNTIME_DIR=/nonexistent "$client" --help | options_in)
[ -n "$options" ] || fail "--help lists no options"
for page in "$source"/man/ondrik-gpg-client.1 "$source"/man/*/ondrik-gpg-client.1; do
    named=$(plain "$page" | options_in)
    for option in $options; do
        grep -qxF -- "$option" <<<"$named" || fail "$page does not name $option"
    done
done
[ "$failures" -eq 0 ]
