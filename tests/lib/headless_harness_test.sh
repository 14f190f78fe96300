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

# An asynchronous command in flight is answered before the harness exits.
out=$(printf '%s\n' '{"id":9,"command":"start_callback_server","args":{}}' | env -u DISPLAY "$harness" 2>/dev/null)
grep -q '"id":9' <<<"$out" || fail "no answer for the command in flight: $out"

echo "headless harness: all checks passed"
