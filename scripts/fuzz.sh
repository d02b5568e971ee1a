#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 in build-fuzz and runs each for a bounded
# time: KELVARA_FUZZ_SECONDS seconds each (30 unless set), as many at once as there are cores, so
# the run takes about seconds x targets / cores. Each starts from its seed corpus in
# fuzz/corpus/<target>/ and keeps what it learns in build-fuzz/corpus/; a finding fails the run
# and leaves its input in build-fuzz/findings/. Each target's output is printed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KELVARA_FUZZ_SECONDS:-30}
jobs=$(nproc)
source scripts/ccache-setup.sh
cmake --preset fuzz "${ccache_launcher[@]}"
cmake --build --preset fuzz

mkdir -p build-fuzz/findings build-fuzz/logs

# run_target NAME: one target for its time, its output in build-fuzz/logs/NAME.log.
run_target() {
  local name=$1
  mkdir -p "build-fuzz/corpus/$name"
  "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$name-" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
    >"build-fuzz/logs/$name.log" 2>&1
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
  cat "build-fuzz/logs/$name.log"
  if [[ $status -eq 0 ]]; then
    passed=$((passed + 1))
  else
    failed+=("$name")
  fi
}

for fuzzer in build-fuzz/fuzz/fuzz_*; do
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
  echo "Fuzz findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
fi
echo "Each fuzz target ran ${seconds} s, ${jobs} at a time."
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
