#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the program's sources, using the plain
# build's compile commands (scripts/build.sh makes them). Prints each finding once; fails when
# there is any, when a tool is missing, or when clang-tidy could not check a file.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in run-clang-tidy-14 clang-tidy-14; do
  if ! command -v "$tool" >/dev/null; then
    echo "tidy: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 2
  fi
done
if [[ ! -f build/compile_commands.json ]]; then
  echo "tidy: build/compile_commands.json is missing; run scripts/build.sh first" >&2
  exit 2
fi
output=$(mktemp)
trap 'rm -f "$output"' EXIT
status=0
run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -quiet -p build -j "$(nproc)" "$PWD/src/" >"$output" 2>&1 ||
  status=$?
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$output" | grep -E '^/.*: (warning|error):' | sort -u || true)
checked=$(grep -c '^clang-tidy-14 ' "$output" || true)
if [[ -n "$findings" ]]; then
  echo "$findings"
  echo "tidy: $(wc -l <<<"$findings") findings" >&2
  exit 1
fi
if [[ $status -ne 0 || $checked -eq 0 ]]; then
  # Nothing reported, yet not every file was checked: the run itself failed.
  tail -n 40 "$output" >&2
  echo "tidy: run-clang-tidy-14 failed (exit status $status, $checked files checked)" >&2
  exit 1
fi
echo "tidy: no findings in $checked files"
