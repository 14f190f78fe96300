#!/usr/bin/env bash
# Without a display the application ends at once with status 101 and one
# line on standard error that names the display it could not open.
set -uo pipefail
app=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# expect_failure <line the error must start with> <environment changes>...
expect_failure() {
  local expected=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY "$@" XDG_DATA_HOME="$(dirname "$err")" "$app" >/dev/null 2>"$err" </dev/null
  local status=$?
  cat "$err"
  [[ $status -eq 101 ]] || { echo "expected exit status 101, got $status" >&2; exit 1; }
  [[ $(wc -l <"$err") -eq 1 ]] || { echo "expected one line on standard error" >&2; exit 1; }
  grep -qxF "error while running the Hey Orvane application: $expected" "$err" ||
    { echo "expected: $expected" >&2; exit 1; }
}

expect_failure "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set"
# No X server listens on this display number.
expect_failure "cannot open display :64999" DISPLAY=:64999
