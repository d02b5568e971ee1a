#!/usr/bin/env bash
# Drives the real desktop program on the X server of xvfb-run: closes the last update's outcome
# that the test left for this start, signs in through the window with the keyboard, opens Reports, Account and Rapid Test with the mouse and saves a screenshot of
# the window (and page_<screen>.png of each page next to it).
#   desktop_smoke.sh <program> <email> <password> <screenshot>
# The program's folders come from XDG_DATA_HOME and XDG_CONFIG_HOME. Waits end at a deadline; the
# program is ended by its PID on exit, and its output is shown when a step fails.
set -euo pipefail
program=$1 email=$2 password=$3 screenshot=$4
support="$XDG_DATA_HOME/Marrowind AI/Kelvara Desktop"
output="$XDG_DATA_HOME/program.out"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

# The program opens no window as root, so a run as root starts it as nobody, in a home of its own
# with its own copy of the X server's cookie.
run=("$program")
if [[ $(id -u) -eq 0 ]]; then
  home=$(dirname "$XDG_DATA_HOME")
  cp -- "$XAUTHORITY" "$home/Xauthority"
  chown -R 65534:65534 -- "$home"
  export HOME=$home XAUTHORITY=$home/Xauthority
  unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "$program")
fi

"${run[@]}" > "$output" 2>&1 &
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
# The test left the outcome of an update's install for this start: it is shown over the window.
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Software update$' | head -n 1) ||
  fail "the last update's outcome was not shown"
import -window "$box" "$(dirname "$screenshot")/update_outcome.png"
xdotool windowfocus --sync "$box"
xdotool key Return
box_gone() { ! xdotool search --onlyvisible --name '^Software update$' > /dev/null; }
within 10 box_gone || fail "the update's outcome did not close"
echo "update outcome shown"
xdotool windowfocus --sync "$window"
# While a saved session is looked up the sign-in button is disabled, and a Return typed then is lost.
within 30 logged "auth.initialize completed" || fail "the saved-session lookup did not end"
import -window "$window" "$(dirname "$screenshot")/page_sign_in.png"
# The sign-in screen opens with the e-mail field focused; Tab leads to the password.
xdotool type --delay 5 -- "$email"
xdotool key Tab
xdotool type --delay 5 -- "$password"
xdotool key Return
within 30 logged "auth.sign_in completed" || fail "no sign-in"

# How often the program logged that a screen opened; a page counts as open once that grows.
opened() { { grep -rhoF -- "\"screen\":\"$1\"" "$support/logs" 2>/dev/null || true; } | wc -l; }
opened_more() { (( $(opened "$1") > $2 )); }
eval "$(xdotool getwindowgeometry --shell "$window")"
shots=$(dirname "$screenshot")
# The window opens inside the screen, however small the screen is.
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
if (( X < 0 || Y < 0 || X + WIDTH > screen_width || Y + HEIGHT > screen_height )); then
  fail "the window (${WIDTH}x${HEIGHT} at $X,$Y) does not fit the ${screen_width}x${screen_height} screen"
fi

# Clicks at window coordinates, runs the extra keys, and waits for the screen to be logged.
open_screen() {
  local screen=$1 x=$2 y=$3; shift 3
  local before
  before=$(opened "$screen")
  attempt() {
    xdotool key Escape # closes a menu left open by an earlier try
    xdotool mousemove --window "$window" "$x" "$y" click 1
    if (( $# )); then sleep 0.3; xdotool key "$@"; fi
    within 2 opened_more "$screen" "$before"
  }
  within 20 attempt "$@" || fail "the $screen page did not open"
  sleep 0.5 # lets the page draw before the picture
  import -window "$window" "$shots/page_$screen.png"
  echo "page shown: $screen"
}

# The rail's destinations stand at the window's left edge; the account page is the first entry
# of the account menu at the right end of the app bar.
open_screen reports 62 122
cp "$shots/page_reports.png" "$screenshot"
echo "shell shown"
open_screen account $((WIDTH - 66)) 27 Down Return
open_screen rapid_test 62 89
