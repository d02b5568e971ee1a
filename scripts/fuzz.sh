#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 in build-fuzz and runs each for a bounded
# time: KELVARA_FUZZ_SECONDS seconds each (30 unless set). Each starts from its seed corpus in
# fuzz/corpus/<target>/ and keeps what it learns in build-fuzz/corpus/; a finding fails the run
# and leaves its input in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KELVARA_FUZZ_SECONDS:-30}
source scripts/ccache-setup.sh
cmake --preset fuzz "${ccache_launcher[@]}"
cmake --build --preset fuzz

mkdir -p build-fuzz/findings
failed=()
passed=0
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [[ -f "$fuzzer" && -x "$fuzzer" ]] || continue
  name=${fuzzer##*/fuzz_}
  mkdir -p "build-fuzz/corpus/$name"
  echo "=== fuzz_$name for ${seconds} s"
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$name-" "build-fuzz/corpus/$name" "fuzz/corpus/$name"; then
    failed+=("$name")
  else
    passed=$((passed + 1))
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Fuzz findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
fi
echo "Each fuzz target ran ${seconds} s."
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
