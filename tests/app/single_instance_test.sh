#!/usr/bin/env bash
# Two real launches of the window app in one private desktop (X server and
# session bus): the second hands over to the first, whose window comes to
# the front, and exits. Then the session bus is killed under the running
# app, which says why it ends and ends. Last, with no session bus at all, the
# app still starts on its own.
set -euo pipefail
app=$1
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb
export HOME="$work_dir/home"
mkdir -p "$HOME"

bus_pid=""
first=""
other=""
stop_all() {
  for pid in "$first" "$other" "$bus_pid"; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; done
  cleanup
}
trap stop_all EXIT

fail() {
  echo "FAIL $*" >&2
  for log in "$work_dir"/*.log; do echo "--- $(basename "$log")" >&2; cat "$log" >&2; done
  exit 1
}

# wait_for <seconds> <command>...: polls the command until it succeeds.
wait_for() {
  local give_up=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < give_up)) || return 1
    sleep 0.1
  done
}

# The session bus of this desktop, started here so that the test can kill it.
start_session_bus() {
  dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
    3>"$work_dir/bus.address" 4>"$work_dir/bus.pid" 2>>"$work_dir/bus.log"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work_dir/bus.address")
  bus_pid=$(head -n1 "$work_dir/bus.pid")
  # The page reads the secret service at mount: an unlocked keyring keeps it
  # from prompting. The daemon ends with the bus.
  printf "orvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$work_dir/bus.log"
  gdbus wait --session --timeout 60 org.freedesktop.secrets
}

# The visible top-level window of a process, by the pid GTK sets on it.
window_of() { xdotool search --onlyvisible --pid "$1" --name '^Hey Orvane$' 2>/dev/null | head -n1; }
has_window() { [[ -n "$(window_of "$1")" ]]; }
focused() { [[ "$(xdotool getwindowfocus 2>/dev/null)" == "$1" ]]; }
# Whether window $1 is stacked above window $2 (the root's children are
# listed from the top down).
above() {
  local upper lower top
  upper=$(printf '0x%x' "$1")
  lower=$(printf '0x%x' "$2")
  top=$(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}' | grep -m1 -x -e "$upper" -e "$lower")
  [[ "$top" == "$upper" ]]
}
running() { kill -0 "$1" 2>/dev/null; }
ended() { ! running "$1"; }

start_session_bus

# --- a second launch hands over -------------------------------------------------
"$app" >"$work_dir/first.log" 2>&1 &
first=$!
wait_for 120 has_window "$first" || fail "the first launch showed no window"
first_window=$(window_of "$first")

# The user turns to another window, which now covers the app and has the focus.
xmessage -title other "another application" 2>>"$work_dir/other.log" &
other=$!
other_window=""
find_other() { other_window=$(xdotool search --onlyvisible --name '^other$' 2>/dev/null | head -n1); [[ -n "$other_window" ]]; }
wait_for 30 find_other || fail "the other window did not appear"
xdotool windowfocus --sync "$other_window"
above "$other_window" "$first_window" || fail "the other window is not above the app"

status=0
timeout 60 "$app" >"$work_dir/second.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "the second launch ended with status $status, not 0"
[[ ! -s "$work_dir/second.log" ]] || fail "the second launch wrote to its output"
wait_for 30 focused "$first_window" || fail "the first window did not get the focus back"
above "$first_window" "$other_window" || fail "the first window was not raised above the other"
running "$first" || fail "the first launch ended"
windows=$(xdotool search --onlyvisible --name '^Hey Orvane$' 2>/dev/null | wc -l)
[[ $windows -eq 1 ]] || fail "$windows windows of the app are open, not one"
echo "ok a second launch handed over and exited; the first window came to the front"

# --- a second launch while the first is hung -----------------------------------
# Stopped, the first owns its name on the bus but answers nothing: the second
# launch says so within its own bound (well inside GLib's 25 s) and fails as
# start-up failures do.
kill -STOP "$first"
status=0
timeout 20 "$app" >"$work_dir/hung.log" 2>&1 || status=$?
kill -CONT "$first"
[[ $status -eq 101 ]] || fail "a launch beside a hung one ended with status $status, not 101"
grep -qE "^error while running the Hey Orvane application: another Hey Orvane is running \(process $first\) and not answering: it did not answer within 3 s; end it and start Hey Orvane again$" \
  "$work_dir/hung.log" || fail "the launch beside a hung one did not say that another Hey Orvane does not answer"
running "$first" || fail "the first launch ended"
echo "ok a launch beside a hung one said that another Hey Orvane runs and does not answer"

# --- the session bus goes away ---------------------------------------------------
kill "$bus_pid"
bus_pid=""
wait_for 30 ended "$first" || fail "the app did not end when the session bus went away"
status=0
wait "$first" || status=$?
first=""
[[ $status -eq 0 ]] || fail "the app ended with status $status when the session bus went away"
grep -qxF "Hey Orvane ends: the session bus closed" "$work_dir/first.log" ||
  fail "no line said that the session bus closed"
echo "ok the app said why it ended when the session bus went away"

# --- no session bus --------------------------------------------------------------
# A bus address where nothing listens: the app runs on its own.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work_dir/no-bus"
"$app" >"$work_dir/alone.log" 2>&1 &
first=$!
wait_for 120 has_window "$first" || fail "without a session bus the app showed no window"
running "$first" || fail "without a session bus the app ended"
echo "ok without a session bus the app started on its own"
