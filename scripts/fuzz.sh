#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the sanitizer build (build-sanitize/, clang 14; after
# ./test.sh --sanitize only they are left to build) and runs each for a bounded time:
# KELVARA_FUZZ_SECONDS seconds each (30 unless set), as many at once as there are cores, so the run
# takes about seconds x targets / cores. Each starts from its seed corpus in fuzz/corpus/<target>/
# and keeps what it learns in build-sanitize/fuzz-runs/corpus/; a finding fails the run and leaves
# its input in build-sanitize/fuzz-runs/findings/. Each target's output is printed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KELVARA_FUZZ_SECONDS:-30}
jobs=$(nproc)
source scripts/ccache-setup.sh
cmake --preset sanitize "${ccache_launcher[@]}" >/dev/null
cmake --build --preset fuzz

runs=build-sanitize/fuzz-runs
mkdir -p "$runs/findings" "$runs/logs"

# run_target NAME: one target for its time, its output in $runs/logs/NAME.log.
run_target() {
  local name=$1
  mkdir -p "$runs/corpus/$name"
  "build-sanitize/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$runs/findings/$name-" "$runs/corpus/$name" "fuzz/corpus/$name" \
    >"$runs/logs/$name.log" 2>&1
}

declare -A running=() # pid -> target
failed=()
passed=0
# finish_one: waits for any running target, prints its output and counts its result.
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  echo "=== fuzz_$name for ${seconds} s"
  cat "$runs/logs/$name.log"
  if [[ $status -eq 0 ]]; then
    passed=$((passed + 1))
  else
    failed+=("$name")
  fi
}

for fuzzer in build-sanitize/fuzz/fuzz_*; do
  [[ -f "$fuzzer" && -x "$fuzzer" ]] || continue
  if [[ ${#running[@]} -ge $jobs ]]; then
    finish_one
  fi
  name=${fuzzer##*/fuzz_}
  run_target "$name" &
  running[$!]=$name
done
while [[ ${#running[@]} -gt 0 ]]; do
  finish_one
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Fuzz findings in: ${failed[*]} (inputs in $runs/findings/)" >&2
fi
echo "Each fuzz target ran ${seconds} s, ${jobs} at a time."
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
