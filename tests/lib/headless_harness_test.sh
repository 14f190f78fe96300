#!/usr/bin/env bash
# Drives build/orvane-headless through its JSON lines and checks the answers.
set -euo pipefail
harness="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(printf '%s\n' \
  '{"id":1,"command":"bootstrap_status","args":{}}' \
  '{"id":"two","command":"set_secret","args":{"request":{"account":"a","value":"v"}}}' \
  '{"id":[3],"command":"get_secret","args":{"request":{"account":"a"}}}' \
  'not json' \
  '[1,2]' \
  '{"id":4}' \
  '' \
  '{"id":5,"command":"nope"}' \
  '{"command":"bootstrap_status"}' \
  | env -u DISPLAY "$harness" 2>/dev/null)

expect_line() {
  grep -qxF -- "$1" <<<"$out" || fail "missing line: $1
got:
$out"
}
expect_line '{"id":1,"ok":{"app":"Hey Orvane","phase":"Pre-M1 skeleton","transport":"Hermes webhook over loopback","message":"The Hey Orvane native core is reachable from the web view."}}'
expect_line '{"id":"two","ok":{"account":"a","exists":true}}'
expect_line '{"id":[3],"ok":"v"}'
expect_line '{"id":null,"error":"the line is not valid JSON"}'
expect_line '{"id":null,"error":"the line is not a JSON object"}'
expect_line '{"id":null,"error":"the object has no \"command\" string"}'
expect_line '{"id":5,"error":"command nope not found"}'
expect_line '{"id":null,"ok":{"app":"Hey Orvane","phase":"Pre-M1 skeleton","transport":"Hermes webhook over loopback","message":"The Hey Orvane native core is reachable from the web view."}}'
# One answer per input line, the blank one refused too.
[[ $(wc -l <<<"$out") -eq 9 ]] || fail "expected 9 answer lines, got: $out"

# Input nested 100,000 deep is refused with an error line, not a crash; the
# harness goes on with the next line, and moderate nesting is fine.
deep_open=$(head -c 100000 /dev/zero | tr '\0' '[')
deep_close=$(head -c 100000 /dev/zero | tr '\0' ']')
out=$(printf '%s\n' \
  "{\"id\":$deep_open$deep_close,\"command\":\"bootstrap_status\"}" \
  "{\"id\":7,\"command\":\"bootstrap_status\",\"args\":{\"x\":$deep_open$deep_close}}" \
  "{\"id\":8,\"command\":\"get_secret\",\"args\":{\"request\":{\"account\":\"b\"},\"x\":$(head -c 60 /dev/zero | tr '\0' '[')$(head -c 60 /dev/zero | tr '\0' ']')}}" \
  | env -u DISPLAY "$harness" 2>/dev/null)
[[ $(grep -cxF '{"id":null,"error":"the line nests deeper than 128 levels"}' <<<"$out") -eq 2 ]] \
  || fail "deep nesting not refused twice: ${out:0:300}"
grep -qxF '{"id":8,"ok":null}' <<<"$out" || fail "moderate nesting refused: ${out:0:300}"

# A command in flight when the input ends is answered within the grace.
out=$(printf '%s\n' '{"id":9,"command":"start_callback_server","args":{}}' | env -u DISPLAY "$harness" 2>/dev/null)
grep -q '"id":9' <<<"$out" || fail "no answer for the command in flight: $out"

# Commands still running when the grace is over are answered as such, and the
# harness ends: a turn posted to a gateway that accepts and says nothing, and
# a settings load from a keyring daemon that is stopped.
work=$(mktemp -d)
silent_pid=""
cleanup() {
  [[ -n "$silent_pid" ]] && kill "$silent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/port"
python3 -c '
import socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
held = []
while True:
    held.append(listener.accept()[0])
' >"$work/port" &
silent_pid=$!
read -r port <"$work/port"
turn="{\"id\":10,\"command\":\"send_hermes_test_turn\",\"args\":{\"request\":{\"baseUrl\":\"http://127.0.0.1:$port\",\"secret\":\"s\",\"text\":\"hi\",\"chatId\":\"c\",\"turnId\":\"t\"}}}"
out=$(printf '%s\n' "$turn" '{"id":11,"command":"bootstrap_status"}' \
  | env -u DISPLAY timeout 60 "$harness" --end-grace-ms=0 2>/dev/null) || fail "the harness did not end: $out"
grep -qxF '{"id":10,"error":"command send_hermes_test_turn was still running when the input ended"}' <<<"$out" \
  || fail "the turn in flight: $out"
grep -q '^{"id":11,"ok":{"app"' <<<"$out" || fail "the answered command: $out"
[[ $(wc -l <<<"$out") -eq 2 ]] || fail "expected 2 answer lines, got: $out"

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export -f fail
export harness work
out=$(dbus-run-session -- bash -c '
  set -euo pipefail
  printf "orvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon takes its name on the bus a moment after it forked.
  gdbus wait --session --timeout 60 org.freedesktop.secrets
  pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "{print \$2}")
  trap "kill -CONT $pid" EXIT
  kill -STOP "$pid"
  printf "%s\n" "{\"id\":12,\"command\":\"load_provider_settings\"}" "{\"id\":13,\"command\":\"get_callback_server_status\"}" \
    | env -u DISPLAY timeout 60 "$harness" --end-grace-ms=0 2>/dev/null
') || fail "the harness did not end with a load waiting on the keyring: $out"
grep -qxF '{"id":12,"error":"command load_provider_settings was still running when the input ended"}' <<<"$out" \
  || fail "the load in flight: $out"
grep -qxF '{"id":13,"ok":null}' <<<"$out" || fail "the answered command: $out"

echo "headless harness: all checks passed"
