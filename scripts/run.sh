#!/usr/bin/env bash
# Installs what is missing, builds, and runs the connector. Set-up output goes
# to standard error, so standard output carries only the connector's answers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
# A newer compiler's new warning must not stop a user's build; the test command keeps them errors.
bash scripts/build.sh build -DONDRIK_WERROR=OFF
exec build/bin/ondrik-gpg-connector "$@"
