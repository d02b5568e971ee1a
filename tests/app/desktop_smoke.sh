#!/usr/bin/env bash
# Drives the real desktop program on the X server of xvfb-run: signs in through the window with
# the keyboard, opens the Reports page with the mouse and saves a screenshot of the window.
#   desktop_smoke.sh <program> <email> <password> <screenshot>
# The program's folders come from XDG_DATA_HOME and XDG_CONFIG_HOME. Waits end at a deadline; the
# program is ended by its PID on exit, and its output is shown when a step fails.
set -euo pipefail
program=$1 email=$2 password=$3 screenshot=$4
support="$XDG_DATA_HOME/Marrowind AI/Kelvara Desktop"
output="$XDG_DATA_HOME/program.out"
mkdir -p "$XDG_DATA_HOME"

"$program" > "$output" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
fail() {
  echo "$1"; cat "$output"; cat "$support"/logs/*/app.log 2>/dev/null || true
  import -window root "${screenshot%.png}_failed.png" || true
  exit 2
}

# Polls a file condition for at most $1 seconds.
within() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    if (( SECONDS >= end )); then return 1; fi
    sleep 0.1
  done
}
logged() { grep -rqF -- "$1" "$support/logs" 2>/dev/null; }

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Kelvara Desktop$' | head -n 1) || fail "no window"
xdotool windowfocus --sync "$window"
# The sign-in screen opens with the e-mail field focused; Tab leads to the password.
xdotool type --delay 5 -- "$email"
xdotool key Tab
xdotool type --delay 5 -- "$password"
xdotool key Return
within 30 logged "auth.sign_in completed" || fail "no sign-in"

# The rail's Reports destination, the second entry at the window's left edge.
open_reports() {
  xdotool mousemove --window "$window" 62 122 click 1
  logged '"screen":"reports"'
}
within 20 open_reports || fail "the main window did not answer"
sleep 0.5 # lets the page draw before the picture
import -window "$window" "$screenshot"
echo "shell shown"
