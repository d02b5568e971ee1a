#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the program's sources, using the plain
# build's compile commands (scripts/build.sh makes them), through scripts/tidy.py, which keeps each
# file's findings keyed on its preprocessed text. Prints each finding once; fails when there is
# any, when a tool is missing, or when clang-tidy could not check a file.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in clang-tidy-14 clang++-14 python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "tidy: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 2
  fi
done
if [[ ! -f build/compile_commands.json ]]; then
  echo "tidy: build/compile_commands.json is missing; run scripts/build.sh first" >&2
  exit 2
fi
exec python3 scripts/tidy.py
