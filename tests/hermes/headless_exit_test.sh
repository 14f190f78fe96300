#!/usr/bin/env bash
# Quitting build/orvane-headless while a browser sign-in waits: the harness
# exits with status 0 and no sanitizer report, and the fake `hermes` it
# started (in a process group of its own) is ended rather than left behind,
# also when it ignores SIGTERM, and also when a restart replaces the image.
set -euo pipefail
harness="$1" fakes="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

world=$(mktemp -d /tmp/orvane-headless-exit-XXXXXX)
harness_pid="" tool=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [[ -n "$harness_pid" ]]; then kill "$harness_pid" 2>/dev/null || true; fi
  # Whatever a failed run left behind.
  if [[ -f "$world/state/calls.jsonl" ]]; then
    for pid in $(sed -n 's/.*"pid": \([0-9]*\).*/\1/p' "$world/state/calls.jsonl"); do
      kill -KILL -- "-$pid" 2>/dev/null || true
    done
  fi
  rm -rf "$world"
}
trap cleanup EXIT
cp "$fakes/hermes" "$fakes/ss" "$world/"
export HOME="$world/home" PATH="$world:/usr/bin:/bin" FAKE_HERMES_DIR="$world/state"

# The pid of the fake `hermes` once its sign-in call is logged.
logged_sign_in_pid() {
  grep '"argv": \["auth", "add"' "$world/state/calls.jsonl" 2>/dev/null | sed -n 's/.*"pid": \([0-9]*\).*/\1/p' | tail -n 1
}
sign_in_pid() {
  local give_up=$((SECONDS + 60)) pid
  until pid=$(logged_sign_in_pid) && [[ -n "$pid" ]]; do
    ((SECONDS < give_up)) || return 1
    sleep 0.02
  done
  echo "$pid"
}

# Alive and not a zombie waiting for its parent.
running() { [[ -r "/proc/$1/stat" ]] && [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]; }
group_running() { ps -eo pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'; }

# A killed descendant is reaped by whoever inherits it, a moment later
# (a minute at most, however loaded the machine).
gone_within_a_while() {
  local give_up=$((SECONDS + 60))
  while "$@"; do
    ((SECONDS < give_up)) || return 1
    sleep 0.05
  done
}

# Starts a harness on a fresh world with a sign-in waiting for the browser;
# the tool's pid goes to $tool.
start_sign_in() {
  local label="$1"
  rm -rf "$world/state" "$world/home" "$world/in" "$world/out" "$world/err"
  mkdir -p "$world/home" "$world/state/answers"
  [[ -n "${2:-}" ]] && printf '%s\n' "$2" >"$world/state/answers/auth_add.sh"
  mkfifo "$world/in"
  env -u DISPLAY timeout 60 "$harness" <"$world/in" >"$world/out" 2>"$world/err" &
  harness_pid=$!
  exec 3>"$world/in"
  echo '{"id":1,"command":"run_hermes_model_auth_action","args":{"request":{"action":"add-oauth","provider":"anthropic"}}}' >&3
  tool=$(sign_in_pid) || fail "$label: the sign-in never reached the tool: $(cat "$world/out" "$world/err")"
  running "$tool" || fail "$label: the tool is not waiting for the browser"
}

# The harness ended with status 0, answered the quit and left nothing behind.
check_clean_end() {
  local label="$1" quit_id="$2"
  local status=0
  wait "$harness_pid" || status=$?
  harness_pid=""
  exec 3>&-
  [[ $status -eq 0 ]] || fail "$label: the harness exited with status $status: $(cat "$world/out" "$world/err")"
  grep -qxF "{\"id\":$quit_id,\"ok\":null}" "$world/out" || fail "$label: the quit was not answered: $(cat "$world/out")"
  if grep -qiE 'Sanitizer|runtime error' "$world/err"; then fail "$label: sanitizer report: $(cat "$world/err")"; fi
  gone_within_a_while running "$tool" || fail "$label: the tool (pid $tool) was left running"
  # Nothing else in the tool's group either.
  gone_within_a_while group_running "$tool" || fail "$label: the tool's process group was left running"
}

# The page's quit once the tool waits for the browser.
quit_during_sign_in() {
  start_sign_in "$@"
  echo '{"id":2,"command":"plugin:process|exit","args":{"code":0}}' >&3
  check_clean_end "$1" 2
}

# A restart replaces the image; the new one on the same input then quits.
restart_during_sign_in() {
  start_sign_in "$@"
  echo '{"id":2,"command":"plugin:process|restart"}' >&3
  gone_within_a_while running "$tool" || fail "$1: the restart left the tool (pid $tool) running"
  # Lines the old image read before it was replaced are lost: ask until the new one answers.
  local probe=100 give_up=$((SECONDS + 60))
  until grep -q "\"id\":$probe,\"ok\":{\"app\"" "$world/out"; do
    probe=$((probe + 1))
    ((SECONDS < give_up)) || fail "$1: no answer after the restart: $(cat "$world/out" "$world/err")"
    echo "{\"id\":$probe,\"command\":\"bootstrap_status\"}" >&3
    sleep 0.05
  done
  echo '{"id":3,"command":"plugin:process|exit","args":{"code":0}}' >&3
  check_clean_end "$1" 3
}

quit_during_sign_in "a tool that ends on SIGTERM"
quit_during_sign_in "a tool that ignores SIGTERM" "trap '' TERM; echo 'Open the browser'; while :; do sleep 0.05; done"
restart_during_sign_in "a restart"

echo "headless exit during a sign-in: all checks passed"
