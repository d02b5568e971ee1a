#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
#   ./test.sh             the optimised build in build/
#   ./test.sh --sanitize  the same tests built with clang, AddressSanitizer and UndefinedBehaviorSanitizer
#                         in build-sanitize/
#   ./test.sh --fuzz      the fuzz targets built in build-sanitize/, each run for a bounded time
set -euo pipefail
cd "$(dirname "$0")"

# CTest in the current build folder; when tests fail, why they failed comes last.
run_tests() {
  ctest --output-on-failure -j "$(nproc)" || {
    local status=$?
    ../scripts/failed-tests-digest.sh .
    return "$status"
  }
}

scripts/install-deps.sh
case "${1:-}" in
  "")
    scripts/build.sh
    cd build
    run_tests
    ;;
  --sanitize)
    scripts/build.sh --sanitize
    cd build-sanitize
    # strndup is not intercepted: libxkbcommon-x11 hands it buffers shorter than its limit, which the
    # real function never reads past but the interceptor reports (the window tests run under Xvfb).
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:intercept_strndup=0"
    export LSAN_OPTIONS="suppressions=$PWD/../scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    run_tests
    ;;
  --fuzz)
    exec scripts/fuzz.sh
    ;;
  *)
    echo "usage: $0 [--sanitize | --fuzz]" >&2
    exit 2
    ;;
esac
