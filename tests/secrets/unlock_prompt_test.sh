#!/usr/bin/env bash
# A locked login keyring on a desktop: the keyring shows its own unlock
# prompt (gcr-prompter on a private X server), and the user answers it.
# Typed password: the load gives the stored secrets. Cancelled: the load and
# the save name the locked keyring, and the stored items stay as they were.
# Commands that wait while the prompt is open share its answer: one prompt.
# The bus is a desktop's: it starts the keyring on demand, so a keyring that
# crashed comes back without the password, its login keyring locked as its
# file holds it, and is never read as empty.
set -uo pipefail
harness="$1"
source "$(dirname "$0")/../app/xvfb_session.sh"
start_keyring_desktop
export harness

dbus-run-session -- bash -c '
  set -uo pipefail
  fail() { echo "FAIL: $*" >&2; exit 1; }
  password=orvane-test-password
  settings="{\"deepgramApiKey\":\"\",\"openaiApiKey\":\"sk-stored\",\"cartesiaApiKey\":\"\",\"cartesiaVoiceId\":\"voice\",\"elevenlabsApiKey\":\"\",\"elevenlabsVoiceId\":\"\",\"hermesSecret\":\"\",\"replySecret\":\"reply-1\",\"themeMode\":\"dark\"}"
  blank="{\"deepgramApiKey\":\"\",\"openaiApiKey\":\"\",\"cartesiaApiKey\":\"\",\"cartesiaVoiceId\":\"voice\",\"elevenlabsApiKey\":\"\",\"elevenlabsVoiceId\":\"\",\"hermesSecret\":\"\",\"replySecret\":\"\",\"themeMode\":\"dark\"}"
  load_line="{\"id\":\"load\",\"command\":\"load_provider_settings\",\"args\":{}}"
  token_line="{\"id\":\"token\",\"command\":\"get_desktop_session_token\",\"args\":{}}"

  printf "%s" "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
  keyring=$!
  service_owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
  }
  for _ in $(seq 1 600); do service_owned && break; sleep 0.05; done
  out=$(printf "{\"id\":\"save\",\"command\":\"save_provider_settings\",\"args\":{\"settings\":%s}}\n{\"id\":\"token\",\"command\":\"set_desktop_session_token\",\"args\":{\"token\":\"desk-1\"}}\n" "$settings" \
    | "$harness" 2>/dev/null)
  grep -qxF "{\"id\":\"save\",\"ok\":null}" <<<"$out" || fail "the first save: $out"
  grep -qxF "{\"id\":\"token\",\"ok\":null}" <<<"$out" || fail "the first token: $out"
  lock() {
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" >/dev/null \
      || fail "could not lock the login keyring"
  }

  # Runs the harness on the given lines in the background, its input held
  # open until finish_harness; the answers go to $HOME/answers.
  run=0
  start_harness() {
    run=$((run + 1))
    : >"$HOME/answers"
    local done_mark="$HOME/done.$run"
    { printf "%s\n" "$@"; while kill -0 $$ 2>/dev/null && [[ ! -e "$done_mark" ]]; do sleep 0.1; done; } \
      | "$harness" >"$HOME/answers" 2>"$HOME/harness.log" &
    harness_run=$!
  }
  finish_harness() {
    touch "$HOME/done.$run"
    wait "$harness_run"
  }
  wait_for_answers() {  # count
    for _ in $(seq 1 1200); do
      (( $(grep -c "\"id\":" "$HOME/answers") >= $1 )) && return 0
      sleep 0.05
    done
    fail "the harness gave $(cat "$HOME/answers") for $1 answers; its log: $(cat "$HOME/harness.log")"
  }
  # The keyring'"'"'s prompt, once it is on the screen.
  prompt_window() {
    for _ in $(seq 1 1200); do
      id=$(xdotool search --onlyvisible --name "Unlock Login Keyring" 2>/dev/null | head -n 1)
      [[ -n "$id" ]] && { echo "$id"; return 0; }
      sleep 0.05
    done
    return 1
  }

  answer_with_password() {
    window=$(prompt_window) || fail "no unlock prompt appeared; the harness said: $(cat "$HOME/answers")"
    xdotool windowfocus --sync "$window"
    xdotool type --delay 10 "$password"
    xdotool key Return
  }

  # The user types the password into the prompt.
  lock
  start_harness "$load_line"
  answer_with_password
  wait_for_answers 1
  finish_harness
  grep -qF "\"openaiApiKey\":\"sk-stored\"" "$HOME/answers" || fail "the load after the prompt: $(cat "$HOME/answers")"
  grep -qF "\"replySecret\":\"reply-1\"" "$HOME/answers" || fail "the load after the prompt: $(cat "$HOME/answers")"

  # Answered, the commands that waited while the prompt was open go on.
  lock
  start_harness "$token_line" "$load_line" "$token_line"
  answer_with_password
  # A second prompt would hold the later commands unanswered.
  wait_for_answers 3
  finish_harness
  (( $(grep -cxF "{\"id\":\"token\",\"ok\":\"desk-1\"}" "$HOME/answers") == 2 )) \
    || fail "the token reads behind one answered prompt: $(cat "$HOME/answers")"
  grep -qF "\"openaiApiKey\":\"sk-stored\"" "$HOME/answers" || fail "the load behind the prompt: $(cat "$HOME/answers")"

  locked="the keyring is locked: its unlock prompt was dismissed or could not be shown"
  save_blank_line="{\"id\":\"save\",\"command\":\"save_provider_settings\",\"args\":{\"settings\":$blank}}"
  # Cancels the one prompt; the commands waiting behind it fail with it.
  dismiss_one_prompt() {  # answers expected
    window=$(prompt_window) || fail "no unlock prompt appeared: $(cat "$HOME/answers")"
    xdotool windowfocus --sync "$window"
    xdotool key Escape
    wait_for_answers "$1"
    finish_harness
    for _ in $(seq 1 1200); do
      xdotool search --onlyvisible --name "Unlock Login Keyring" 2>/dev/null | grep -qx "$window" || break
      sleep 0.05
    done
    ! xdotool search --onlyvisible --name "Unlock Login Keyring" >/dev/null 2>&1 \
      || fail "a second unlock prompt opened: $(cat "$HOME/answers")"
  }
  expect_locked_answers() {  # what
    grep -qF "{\"id\":\"load\",\"error\":\"failed to read provider secrets from Secret Service: $locked\"}" "$HOME/answers" \
      || fail "the load with the prompt cancelled ($1): $(cat "$HOME/answers")"
    grep -qF "{\"id\":\"save\",\"error\":\"failed to store provider secrets in Secret Service: $locked\"}" "$HOME/answers" \
      || fail "the save with the prompt cancelled ($1): $(cat "$HOME/answers")"
  }
  # What is stored, read once the user unlocks at the next prompt.
  expect_stored() {  # what
    start_harness "$load_line" "$token_line"
    answer_with_password
    wait_for_answers 2
    finish_harness
    grep -qF "\"openaiApiKey\":\"sk-stored\"" "$HOME/answers" || fail "$1 changed the stored key: $(cat "$HOME/answers")"
    grep -qF "\"replySecret\":\"reply-1\"" "$HOME/answers" || fail "$1 changed the reply secret: $(cat "$HOME/answers")"
    grep -qxF "{\"id\":\"token\",\"ok\":\"desk-1\"}" "$HOME/answers" || fail "$1 changed the token: $(cat "$HOME/answers")"
  }

  # The user cancels the prompt of a load; the save of blanks (as a page
  # that could not load sends) and the token read waiting behind it fail too.
  lock
  start_harness "$load_line" "$save_blank_line" "$token_line"
  dismiss_one_prompt 3
  expect_locked_answers "locked by the desktop"
  grep -qxF "{\"id\":\"token\",\"error\":\"failed to read desktop session token from Secret Service: $locked\"}" "$HOME/answers" \
    || fail "the token read with the prompt cancelled: $(cat "$HOME/answers")"
  expect_stored "a cancelled save"

  # The keyring crashes. The next command has the bus start it again, without
  # the password: the login keyring is loaded locked from its file, and a
  # search by the schema finds nothing in it.
  kill -KILL "$keyring"
  wait "$keyring" 2>/dev/null
  for _ in $(seq 1 600); do service_owned || break; sleep 0.05; done
  reply_line="{\"id\":\"save\",\"command\":\"save_provider_settings\",\"args\":{\"settings\":${settings/reply-1/reply-new}}}"
  start_harness "$load_line" "$reply_line"
  dismiss_one_prompt 2
  expect_locked_answers "restarted on demand"
  expect_stored "a save to the keyring restarted on demand"

  # The keyring goes away while its prompt is open: the prompt ends, and the
  # commands waiting on it ask whichever keyring owns the name next.
  keyring_pid() {
    local owner
    owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets | sed -E "s/.*'"'"'(.*)'"'"'.*/\1/")
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$owner" | sed -E "s/.*uint32 ([0-9]+).*/\1/"
  }
  kill_owner() {
    local pid
    pid=$(keyring_pid)
    [[ "$pid" =~ ^[0-9]+$ ]] || fail "no process owns the keyring'"'"'s name: $pid"
    kill -KILL "$pid"
  }
  no_stuck_prompt_task() {  # what
    ! grep -qF "g_task_return_error" "$HOME/harness.log" || fail "$1: $(cat "$HOME/harness.log")"
  }

  # Killed: the bus starts a keyring without the password, whose own prompt
  # is the next question; cancelled, the commands name the locked keyring.
  lock
  start_harness "$load_line" "$token_line"
  first=$(prompt_window) || fail "no unlock prompt appeared: $(cat "$HOME/answers")"
  kill_owner
  for _ in $(seq 1 1200); do
    xdotool search --onlyvisible --name "Unlock Login Keyring" 2>/dev/null | grep -qvx "$first" && break
    sleep 0.05
  done
  dismiss_one_prompt 2
  grep -qF "{\"id\":\"load\",\"error\":\"failed to read provider secrets from Secret Service: $locked\"}" "$HOME/answers" \
    || fail "the load across the killed keyring: $(cat "$HOME/answers")"
  grep -qxF "{\"id\":\"token\",\"error\":\"failed to read desktop session token from Secret Service: $locked\"}" "$HOME/answers" \
    || fail "the token across the killed keyring: $(cat "$HOME/answers")"
  no_stuck_prompt_task "the killed keyring"

  # Stopped under its open prompt: nobody can answer it, and the load ends
  # at the prompt'"'"'s bound (shortened here) all the same.
  lock
  ORVANE_TEST_PROMPT_BOUND_MS=15000 start_harness "$load_line"
  prompt_window >/dev/null || fail "no unlock prompt appeared: $(cat "$HOME/answers")"
  stopped=$(keyring_pid)
  [[ "$stopped" =~ ^[0-9]+$ ]] || fail "no process owns the keyring'"'"'s name: $stopped"
  kill -STOP "$stopped"
  wait_for_answers 1
  finish_harness
  kill -CONT "$stopped"
  grep -qF "{\"id\":\"load\",\"error\":\"failed to read provider secrets from Secret Service: the keyring is locked: nobody answered its unlock prompt within 15 s\"}" "$HOME/answers" \
    || fail "the load under the stopped keyring: $(cat "$HOME/answers")"
  echo "the unlock prompt answered gives the stored secrets to every command waiting on it; cancelled, it is named once and nothing is overwritten, also after the keyring came back locked from its file; a keyring killed under its prompt ends it, and its successor answers; one stopped under it ends at the bound"
'
