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

run storage-write >/dev/null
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
