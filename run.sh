#!/usr/bin/env bash
# Installs the dependencies, builds everything and opens the program's window.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh
exec build/bin/kelvara_desktop "$@"
