#!/usr/bin/env bash
# Median and p99 round trip through the real bridge, in the window under Xvfb,
# and the CPU one call costs the app and its web processes: bootstrap_status
# (a bare round trip, answered on the main thread) beside get_recent_audio_level
# (the level poll's command).  Usage: bench/shell/bridge_roundtrip.sh [build-dir] [calls]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
calls=${2:-3000}
source "$here/../../tests/app/xvfb_session.sh"
start_xvfb
dbus-run-session -- bash -c 'printf "orvane-bench" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' bench "$build/orvane-shell-probe" bench "$calls" 2>"$work_dir/session.log" | grep "round trip"
