#!/usr/bin/env bash
# The agent setup and sign-in commands through build/orvane-headless, with the
# fake `hermes` and `ss` first on PATH: the harness answers and exits while the
# gateway it had the tool start keeps running, holding none of its streams.
set -euo pipefail
harness="$1" fakes="$2" gateway_bin="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }

world=$(mktemp -d /tmp/orvane-headless-agent-XXXXXX)
cleanup() {
  if [[ -f "$world/state/gateway-pid" ]]; then kill "$(cat "$world/state/gateway-pid")" 2>/dev/null || true; fi
  rm -rf "$world"
}
trap cleanup EXIT
mkdir -p "$world/home" "$world/bin" "$world/state/answers"
cp "$fakes/hermes" "$fakes/ss" "$world/bin/"
export HOME="$world/home" PATH="$world/bin:/usr/bin:/bin" FAKE_HERMES_DIR="$world/state" FAKE_GATEWAY_BIN="$gateway_bin"
echo ok > "$world/state/browser-done"

# The whole session must end on its own; a gateway holding our pipe would stall it.
out=$(printf '%s\n' \
  '{"id":1,"command":"auto_configure_hermes_agent","args":{"request":{"callbackUrl":"http://127.0.0.1:8645/reply","replySecret":"reply-secret"}}}' \
  | env -u DISPLAY timeout 60 "$harness" 2>/dev/null) || fail "the harness did not end: $out"
grep -q '"id":1,"ok":"Enabled the Hermes webhook platform. Created Hermes orvane webhook subscription. Configured Hermes callback delivery for Hey Orvane. Started Hermes gateway because the health endpoint was unreachable. Detected Hermes gateway at http://127.0.0.1:' <<<"$out" \
  || fail "unexpected setup answer: $out"

[[ -f "$world/state/gateway-pid" ]] || fail "no gateway was started"
gateway_pid=$(cat "$world/state/gateway-pid")
kill -0 "$gateway_pid" 2>/dev/null || fail "the gateway did not outlive the harness"

out=$(printf '%s\n' \
  '{"id":2,"command":"detect_hermes_agent_setup"}' \
  '{"id":3,"command":"run_hermes_model_auth_action","args":{"request":{"action":"set-model","provider":"anthropic","model":"claude-x"}}}' \
  '{"id":4,"command":"run_hermes_model_auth_action","args":{"request":{"action":"add-oauth","provider":"anthropic"}}}' \
  '{"id":5,"command":"run_captured_turn","args":{"request":{"deepgramApiKey":"k","hermesSecret":"s","chatId":"c","turnId":"t"}}}' \
  '{"id":6,"command":"run_hermes_model_auth_action","args":{"request":{"action":"Status"}}}' \
  | env -u DISPLAY timeout 60 "$harness" 2>/dev/null) || fail "the harness did not end: $out"
grep -q '"id":2,"ok":{"cliAvailable":true,.*"gatewayReachable":true,.*"message":"Hermes Agent is ready for Hey Orvane."' <<<"$out" \
  || fail "unexpected detection: $out"
grep -qxF '{"id":3,"ok":"Hermes model set to anthropic / claude-x."}' <<<"$out" || fail "set-model: $out"
grep -q '"id":4,"ok":"Open .*Signed in to anthropic."' <<<"$out" || fail "add-oauth: $out"
grep -qxF '{"id":5,"error":"no captured audio is available"}' <<<"$out" || fail "captured turn: $out"
grep -qxF '{"id":6,"error":"unknown Hermes auth action"}' <<<"$out" || fail "unknown action: $out"

out=$(printf '%s\n' '{"id":7,"command":"get_hermes_model_auth_status"}' | env -u DISPLAY timeout 60 "$harness" 2>/dev/null)
grep -qxF '{"id":7,"ok":{"available":true,"configured":true,"needsAuth":false,"model":"claude-x","provider":"anthropic","message":"anthropic is ready with claude-x.","detail":"Hermes status\nModel: claude-x\nProvider: anthropic\nanthropic ✓ logged in\n"}}' <<<"$out" \
  || fail "model status: $out"

echo "headless agent setup: all checks passed"
