#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the program's sources, using the plain
# build's compile commands (scripts/build.sh makes them). Prints each finding once; fails when
# there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build/compile_commands.json ]]; then
  echo "tidy: build/compile_commands.json is missing; run scripts/build.sh first" >&2
  exit 2
fi
findings=$(run-clang-tidy-14 -quiet -p build -j "$(nproc)" "$PWD/src/" 2>/dev/null |
  sed 's/\x1b\[[0-9;]*m//g' | grep -E '^/.*: (warning|error):' | sort -u || true)
if [[ -n "$findings" ]]; then
  echo "$findings"
  echo "tidy: $(wc -l <<<"$findings") findings" >&2
  exit 1
fi
echo "tidy: no findings"
