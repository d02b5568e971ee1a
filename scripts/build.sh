#!/usr/bin/env bash
# Configures and builds build/ (optimised, assertions kept on). With --sanitize, build-sanitize/
# with AddressSanitizer and UndefinedBehaviorSanitizer instead. The builds are CMakePresets.json's.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=plain
if [[ "${1:-}" == "--sanitize" ]]; then
  preset=sanitize
fi
source scripts/ccache-setup.sh
cmake --preset "$preset" "${ccache_launcher[@]}" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
