#!/usr/bin/env bash
# Without any display the application ends at once with status 101 and one
# line on standard error.
set -uo pipefail
app=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$(dirname "$err")" "$app" >/dev/null 2>"$err" </dev/null
status=$?
cat "$err"
[[ $status -eq 101 ]] || { echo "expected exit status 101, got $status" >&2; exit 1; }
[[ $(wc -l <"$err") -eq 1 ]] || { echo "expected one line on standard error" >&2; exit 1; }
grep -q "^error while running the Hey Orvane application: cannot open display" "$err"
