#!/usr/bin/env bash
# Median and p99 round trip of bootstrap_status through the real bridge, in
# the window under Xvfb.  Usage: bench/shell/bridge_roundtrip.sh [build-dir] [calls]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
calls=${2:-3000}
source "$here/../../tests/app/xvfb_session.sh"
start_xvfb
dbus-run-session -- bash -c 'printf "orvane-bench" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' bench "$build/orvane-shell-probe" bench "$calls" 2>"$work_dir/session.log" | grep "round trip"
