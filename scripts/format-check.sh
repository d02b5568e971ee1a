#!/usr/bin/env bash
# Checks that every C++ file of the repository is laid out as .clang-format says; lists the files
# that differ (clang-format-14 -i <file> lays one out) and fails when there is any, when
# clang-format-14 is missing or when it cannot read .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format-14 >/dev/null; then
  echo "format: clang-format-14 is missing; scripts/install-deps.sh installs it" >&2
  exit 2
fi
# An unreadable configuration fails every file: say that, rather than list the files.
if ! config_error=$(clang-format-14 --style=file --dump-config 2>&1 >/dev/null); then
  echo "$config_error" >&2
  echo "format: clang-format-14 cannot read the configuration .clang-format" >&2
  exit 2
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
# One report line per place that differs, "<file>:<line>:<column>: error: ...".
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 100 -P "$(nproc)" clang-format-14 --dry-run --Werror 2>&1 || true)
differ=$(grep -E '^[^ :]+:[0-9]+:[0-9]+: error:' <<<"$report" | cut -d: -f1 | sort -u || true)
if [[ -n "$differ" ]]; then
  echo "$differ"
  echo "format: $(wc -l <<<"$differ") of ${#files[@]} files differ from .clang-format" >&2
  exit 1
fi
if [[ -n "$report" ]]; then
  # clang-format itself failed (an unreadable file, a bad .clang-format): nothing was checked.
  echo "$report" >&2
  echo "format: clang-format-14 failed" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"
