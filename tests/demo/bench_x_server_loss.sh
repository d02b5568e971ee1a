#!/usr/bin/env bash
# The bench on an X server of its own, which is then stopped: Qt ends the window's process when
# its X connection breaks, and the bench still ends what it started and removes its network
# namespace, veth pair and temporary folder. Needs root for the namespace.
#   bench_x_server_loss.sh <kelvara_demo_bench> <source folder>
set -euo pipefail
bench=$1 source=$2
if [[ $(id -u) -ne 0 ]]; then
  echo "[  SKIPPED ] the bench's network namespace needs root"
  exit 0
fi
if [[ ! -d "$source/tools/emulators/node_modules" ]] || ! command -v Xvfb >/dev/null; then
  echo "[  SKIPPED ] the cloud emulators or Xvfb are not installed (scripts/install-deps.sh installs them)"
  exit 0
fi
work=$(mktemp -d)
xvfb_pid='' bench_pid=''
cleanup() {
  for pid in $bench_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$1"; cat "$work/bench.out"; exit 1; }

# Polls a condition for at most $1 seconds.
within() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    if (( SECONDS >= end )); then return 1; fi
    sleep 0.2
  done
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
within 30 test -s "$work/display" || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }
mkdir -p "$work/home"
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
  XDG_CONFIG_HOME="$work/home/config" DISPLAY=":$(head -n 1 "$work/display")" QT_QPA_PLATFORM=xcb \
  "$bench" >"$work/bench.out" 2>&1 </dev/null &
bench_pid=$!
pid=$bench_pid
started() { grep -q "Close the window or press Ctrl+C" "$work/bench.out" || ! kill -0 "$pid" 2>/dev/null; }
within 180 started
grep -q "Close the window or press Ctrl+C" "$work/bench.out" || fail "the bench did not start"
folder=$(sed -n 's|^  deployment  *\(.*\)/deployment.json$|\1|p' "$work/bench.out")
[[ -d "$folder" ]] || fail "the bench's folder '$folder' is not there while it runs"
[[ -e "/run/netns/kelvara-bench-$pid" ]] || fail "the bench's namespace is not there while it runs"

kill "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=''
within 60 bash -c "! kill -0 $bench_pid 2>/dev/null" || fail "the bench did not end without its X server"
wait "$bench_pid" 2>/dev/null || true
bench_pid=''
grep -q "bench: the program is ending; stopping" "$work/bench.out" || fail "the bench did not stop on its way out"
for left in "/run/netns/kelvara-bench-$pid" "/sys/class/net/kvb$pid" "$folder"; do
  [[ ! -e "$left" ]] || fail "the bench left $left behind"
done
echo "the bench removed its namespace, veth pair and folder when its X server went away"
