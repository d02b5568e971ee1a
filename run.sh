#!/usr/bin/env bash
# Installs the dependencies, builds everything and opens the program's window. Without arguments
# the window runs against the local demonstration bench (build/bin/kelvara_demo_bench; its options,
# such as --vehicle mercedes, pass through); with --deployment FILE, or KELVARA_DEPLOYMENT set,
# against the services that deployment.json names.
set -euo pipefail
deployment=${KELVARA_DEPLOYMENT:-}
if [[ "${1:-}" == "--deployment" ]]; then
  if [[ $# -lt 2 ]]; then
    echo "usage: ./run.sh [--deployment FILE | --vehicle volvo|mercedes|renault]" >&2
    exit 2
  fi
  deployment=$(realpath -- "$2")
  shift 2
fi
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh
if [[ -n "$deployment" ]]; then
  KELVARA_DEPLOYMENT=$deployment exec build/bin/kelvara_desktop "$@"
fi
exec build/bin/kelvara_demo_bench "$@"
