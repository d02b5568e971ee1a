#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
#   --fuzz   builds the fuzz targets in build-fuzz and runs each for a bounded time instead
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
case "${1:-}" in
  --fuzz)
    exec scripts/fuzz.sh
    ;;
esac
scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)"
