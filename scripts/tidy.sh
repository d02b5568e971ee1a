#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the program's sources, using the plain
# build's compile commands (scripts/build.sh makes them), through scripts/tidy.py, which keeps each
# file's findings keyed on its preprocessed text; then the coroutine rule's check
# (scripts/coroutine_rule.py), first on its planted cases, then on the checkout's coroutines, and the
# unity batches' rule of unique file-local names (scripts/unity_names.py), likewise.
# Prints each finding once; fails when there is any, when a tool is missing, or when a file could
# not be checked.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in clang-tidy-14 clang-query-14 clang++-14 python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "tidy: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 2
  fi
done
if [[ ! -f build/compile_commands.json ]]; then
  echo "tidy: build/compile_commands.json is missing; run scripts/build.sh first" >&2
  exit 2
fi
status=0
python3 scripts/tidy.py || status=1
python3 scripts/coroutine_rule.py --self-test || status=1
python3 scripts/coroutine_rule.py || status=1
python3 scripts/unity_names.py --self-test || status=1
python3 scripts/unity_names.py || status=1
exit "$status"
