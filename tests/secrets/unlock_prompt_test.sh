#!/usr/bin/env bash
# A locked login keyring on a desktop: the keyring shows its own unlock
# prompt (gcr-prompter on a private X server), and the user answers it.
# Typed password: the load gives the stored secrets. Cancelled: the load and
# the save name the locked keyring, and the stored items stay as they were.
set -uo pipefail
harness="$1"
source "$(dirname "$0")/../app/xvfb_session.sh"
for tool in gnome-keyring-daemon /usr/libexec/gcr-prompter xdotool gdbus; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 77; }
done
start_xvfb || exit 1
export HOME="$work_dir/home"
mkdir -p "$HOME"
# The keyring keeps its files under the data home; the default one is used.
unset XDG_DATA_HOME
# The prompt is found by its title, which is translated.
export LC_ALL=C.UTF-8 LANGUAGE=C
export harness

dbus-run-session -- bash -c '
  set -uo pipefail
  fail() { echo "FAIL: $*" >&2; exit 1; }
  password=orvane-test-password
  settings="{\"deepgramApiKey\":\"\",\"openaiApiKey\":\"sk-stored\",\"cartesiaApiKey\":\"\",\"cartesiaVoiceId\":\"voice\",\"elevenlabsApiKey\":\"\",\"elevenlabsVoiceId\":\"\",\"hermesSecret\":\"\",\"replySecret\":\"reply-1\",\"themeMode\":\"dark\"}"
  blank="{\"deepgramApiKey\":\"\",\"openaiApiKey\":\"\",\"cartesiaApiKey\":\"\",\"cartesiaVoiceId\":\"voice\",\"elevenlabsApiKey\":\"\",\"elevenlabsVoiceId\":\"\",\"hermesSecret\":\"\",\"replySecret\":\"\",\"themeMode\":\"dark\"}"
  load_line="{\"id\":\"load\",\"command\":\"load_provider_settings\",\"args\":{}}"

  printf "%s" "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
  for _ in $(seq 1 600); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  out=$(printf "{\"id\":\"save\",\"command\":\"save_provider_settings\",\"args\":{\"settings\":%s}}\n" "$settings" \
    | "$harness" 2>/dev/null)
  grep -qxF "{\"id\":\"save\",\"ok\":null}" <<<"$out" || fail "the first save: $out"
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

  # The user cancels the prompt of a load and then of a save of blanks.
  lock
  locked="the keyring is locked: its unlock prompt was dismissed or could not be shown"
  start_harness "$load_line" \
    "{\"id\":\"save\",\"command\":\"save_provider_settings\",\"args\":{\"settings\":$blank}}"
  for answers in 1 2; do
    window=$(prompt_window) || fail "no unlock prompt appeared for answer $answers: $(cat "$HOME/answers")"
    xdotool windowfocus --sync "$window"
    xdotool key Escape
    wait_for_answers "$answers"
    # The next prompt is a new window: wait until this one has gone.
    for _ in $(seq 1 1200); do
      xdotool search --onlyvisible --name "Unlock Login Keyring" 2>/dev/null | grep -qx "$window" || break
      sleep 0.05
    done
  done
  finish_harness
  grep -qF "{\"id\":\"load\",\"error\":\"failed to read provider secrets from Secret Service: $locked\"}" "$HOME/answers" \
    || fail "the load with the prompt cancelled: $(cat "$HOME/answers")"
  grep -qF "{\"id\":\"save\",\"error\":\"failed to store provider secrets in Secret Service: $locked\"}" "$HOME/answers" \
    || fail "the save with the prompt cancelled: $(cat "$HOME/answers")"
  # What is stored, read once the user unlocks at the next prompt.
  start_harness "$load_line"
  answer_with_password
  wait_for_answers 1
  finish_harness
  grep -qF "\"openaiApiKey\":\"sk-stored\"" "$HOME/answers" || fail "the cancelled save changed the stored key: $(cat "$HOME/answers")"
  echo "the unlock prompt answered gives the stored secrets; cancelled, it is named and nothing is overwritten"
'
