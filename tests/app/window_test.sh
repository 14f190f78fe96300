#!/usr/bin/env bash
# The real window under Xvfb: the bridge checks of the probe, then local
# storage kept across two runs of the application.
set -euo pipefail
probe=$1
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb

# The page loads the settings at mount, which reads the desktop's secret
# service: an unlocked keyring in the private session keeps it from prompting.
run() {
  dbus-run-session -- bash -c 'printf "orvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gdbus wait --session --timeout 60 org.freedesktop.secrets
    exec "$@"' probe "$probe" "$@" 2>>"$work_dir/session.log"
}


status=0
output=$(run bridge) || status=$?
echo "$output"
[[ $status -eq 0 ]] || { cat "$work_dir/session.log" >&2; echo "bridge checks failed (status $status)" >&2; exit 1; }

# WebKit's processes of this test's runs: they carry its private data home.
web_processes_left() {
  local pid
  for pid in $(pgrep '^WebKit'); do
    if grep -qz "^XDG_DATA_HOME=$XDG_DATA_HOME\$" "/proc/$pid/environ" 2>/dev/null; then echo "$pid"; fi
  done
  return 0
}

# The app ends after WebKit's processes, which write the local storage as
# they end: the next launch finds all of it.
run storage-write >/dev/null
left=$(web_processes_left)
[[ -z "$left" ]] || { echo "WebKit's processes outlived the app: $left" >&2; exit 1; }
kept=$(run storage-read | grep "^value ")
echo "$kept"
[[ "$kept" == "value kept" ]] || { echo "local storage did not survive a restart" >&2; exit 1; }
[[ -d "$XDG_DATA_HOME/io.orvane.desktop" ]] || { echo "no data directory io.orvane.desktop" >&2; exit 1; }

# A stopped keyring holds only the commands waiting on it: the window paints
# and answers the page's other commands meanwhile.
status=0
output=$(run hung-keyring) || status=$?
echo "$output"
[[ $status -eq 0 ]] || { cat "$work_dir/session.log" >&2; echo "hung keyring checks failed (status $status)" >&2; exit 1; }
