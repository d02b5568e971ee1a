#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the program.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh
program=build/bin/kelvara_desktop
if [[ ! -x "$program" ]]; then
  echo "The desktop program is not built yet: the libraries and their tests are; the window comes later."
  exit 0
fi
exec "$program" "$@"
