#!/usr/bin/env bash
# Median and p99 round trip through the real bridge, in the window under Xvfb,
# and the CPU one call costs the app and its web processes: bootstrap_status
# (a bare round trip, answered on the main thread) beside get_recent_audio_level
# (the level poll's command); then both again at the level poll's pace (one
# call every 80 ms, each finding both processes asleep), beside the idle page.
# Usage: bench/shell/bridge_roundtrip.sh [build-dir] [calls] [paced calls]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
calls=${2:-3000}
paced=${3:-150}
source "$here/../../tests/app/xvfb_session.sh"
start_xvfb
run() {
  dbus-run-session -- bash -c 'printf "orvane-bench" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' bench "$build/orvane-shell-probe" "$@" 2>>"$work_dir/session.log"
}
run bench "$calls" | grep "round trip"
run bench-paced "$paced" 80 | grep "round trip"
