#!/usr/bin/env bash
# Runs a Python script of this directory in a private desktop: its own X
# server (tests/app/xvfb_session.sh) and its own D-Bus session bus, which
# gnome-keyring and the accessibility bus join. Exit status: the script's.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../app/xvfb_session.sh"
start_xvfb || exit 1
# Debian's interpreter: the accessibility bindings (python3-gi) live there.
python=/usr/bin/python3
status=0
dbus-run-session -- "$python" "$@" 2> >(grep -v -e "fd limit" -e "^dbus-daemon\[" -e "SpiRegistry daemon" -e "^X connection to .* broken" >&2) || status=$?
exit "$status"
