#!/usr/bin/env bash
# The harness answers plugin commands; a build without an account service
# offers neither login nor updates and sends nothing anywhere.
set -euo pipefail
harness="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(printf '%s\n' \
  '{"id":1,"command":"start_github_desktop_login","args":{}}' \
  '{"id":2,"command":"start_google_desktop_login","args":{}}' \
  '{"id":3,"command":"plugin:updater|check","args":{"timeout":8000}}' \
  '{"id":4,"command":"plugin:updater|download_and_install","args":{"rid":1,"onEvent":1}}' \
  '{"id":5,"command":"plugin:updater|download","args":{"rid":1}}' \
  '{"id":6,"command":"plugin:resources|close","args":{"rid":1}}' \
  '{"id":7,"command":"plugin:shell|execute","args":{}}' \
  '{"id":8,"command":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}}' \
  | env -u DISPLAY "$harness" 2>/dev/null)

expect_line() {
  grep -qxF -- "$1" <<<"$out" || fail "missing line: $1
got:
$out"
}
expect_line '{"id":1,"error":"desktop login is not available in this build"}'
expect_line '{"id":2,"error":"desktop login is not available in this build"}'
for id in 3 4 5 6; do expect_line "{\"id\":$id,\"error\":\"updates are not available in this build\"}"; done
expect_line '{"id":7,"error":"command plugin:shell|execute not found"}'
expect_line '{"id":8,"error":"refused to open a URL whose scheme is not http, https, mailto or tel"}'

# The process plugin's exit ends the harness with its status, after answering.
set +e
out=$(printf '%s\n' '{"id":9,"command":"plugin:process|exit","args":{"code":3}}' | "$harness" 2>/dev/null)
status=$?
set -e
[[ $status -eq 3 ]] || fail "exit status $status"
expect_line '{"id":9,"ok":null}'
echo "plugin commands through the harness: ok"
