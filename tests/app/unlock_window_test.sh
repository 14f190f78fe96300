#!/usr/bin/env bash
# The real window on a desktop whose login keyring is locked: the page's
# first load waits on the keyring's own unlock prompt (gcr-prompter on a
# private X server), which the user answers as a user does. Rounds locked by
# the desktop and by a keyring restarted without the password; each round's
# window must live on through the load the unlock lets through and the
# page's commands after it. Cancelled, the load names the locked keyring;
# with the keyring killed under its open prompt, the load still answers.
#
# The window runs with main_thread_guard (the third argument) preloaded: a
# call of the web view or its script engine off the main thread ends it at
# once, where the heap it corrupts would otherwise crash it much later.
#
# ORVANE_UNLOCK_ROUNDS sets the number of unlocked rounds (a sanitizer build
# run with Malloc=1 takes more of them than the suite needs).
set -uo pipefail
app=$1
harness=$2
guard=$3
source "$(dirname "$0")/xvfb_session.sh"
start_keyring_desktop
# A sanitized window: the engine's shared pointers released through the
# program's copy of the standard library are not ours to check.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$(cd "$(dirname "$0")" && pwd)/window_ubsan.supp}
export app harness guard rounds=${ORVANE_UNLOCK_ROUNDS:-2}

dbus-run-session -- bash -c '
  set -uo pipefail
  password=orvane-test-password
  app_pid=""
  keyring=""
  fail() {
    echo "FAIL: $*" >&2
    for log in "$HOME"/*.log; do echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; done
    [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null
    exit 1
  }
  service_owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
  }
  start_keyring() {  # unlock|locked
    if [[ $1 == unlock ]]; then
      printf "%s" "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >>"$HOME/keyring.log" 2>&1 &
    else
      gnome-keyring-daemon --foreground --components=secrets </dev/null >>"$HOME/keyring.log" 2>&1 &
    fi
    keyring=$!
    for _ in $(seq 1 1200); do service_owned && return 0; sleep 0.05; done
    fail "the keyring did not take the name"
  }
  kill_keyring() {
    kill -KILL "$keyring"
    wait "$keyring" 2>/dev/null
    for _ in $(seq 1 1200); do service_owned || return 0; sleep 0.05; done
    fail "the killed keyring still owns the name"
  }
  lock() {
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" >/dev/null \
      || fail "could not lock the login keyring"
  }

  # A configured user: keys, agent secrets and a token in the keyring.
  start_keyring unlock
  settings="{\"deepgramApiKey\":\"dg-stored\",\"openaiApiKey\":\"sk-stored\",\"cartesiaApiKey\":\"ca-stored\",\"cartesiaVoiceId\":\"voice\",\"elevenlabsApiKey\":\"el-stored\",\"elevenlabsVoiceId\":\"v\",\"hermesSecret\":\"h-stored\",\"replySecret\":\"reply-stored\",\"themeMode\":\"dark\"}"
  out=$(printf "{\"id\":\"save\",\"command\":\"save_provider_settings\",\"args\":{\"settings\":%s}}\n{\"id\":\"token\",\"command\":\"set_desktop_session_token\",\"args\":{\"token\":\"desk-1\"}}\n" "$settings" \
    | "$harness" 2>/dev/null)
  grep -qxF "{\"id\":\"save\",\"ok\":null}" <<<"$out" || fail "the first save: $out"

  # The window, with its commands marked in its log as they are answered.
  round=0
  start_app() {
    round=$((round + 1))
    log="$HOME/app.$round.log"
    # Every answer is made the way one that outlived the prompt is: in the
    # script context of a message the page sends when asked, since WebKit
    # lets the context of a message go once the page has been quiet for 10 s.
    ORVANE_HOP_TRACE=1 ORVANE_REPLY_CONTEXT_FRESH_MS=0 LD_PRELOAD="$guard" "$app" >"$log" 2>&1 &
    app_pid=$!
  }
  # Waits until the log has a line (a fixed string), or the app has ended.
  wait_for_line() {  # text what
    for _ in $(seq 1 2400); do
      grep -qF "$1" "$log" && return 0
      kill -0 "$app_pid" 2>/dev/null || fail "the window ended ($2): $(grep -v "page-hop\|hop event" "$log" | tail -n 20)"
      sleep 0.05
    done
    fail "no \"$1\" in the window'"'"'s log ($2)"
  }
  answers_of() { grep -c "hop command $1 handed over" "$log"; }
  prompt_window() {
    for _ in $(seq 1 2400); do
      id=$(xdotool search --onlyvisible --name "Unlock Login Keyring" 2>/dev/null | head -n 1)
      [[ -n "$id" ]] && { echo "$id"; return 0; }
      kill -0 "$app_pid" 2>/dev/null || return 1
      sleep 0.05
    done
    return 1
  }
  prompt_gone() {  # window
    for _ in $(seq 1 2400); do
      xdotool search --onlyvisible --name "Unlock Login Keyring" 2>/dev/null | grep -qx "$1" || return 0
      sleep 0.05
    done
    fail "the unlock prompt stayed open"
  }
  stop_app() {
    kill -0 "$app_pid" 2>/dev/null || fail "the window ended: $(grep -v "page-hop\|hop event" "$log" | tail -n 20)"
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null
    app_pid=""
    ! grep -q "orvane-thread-guard:\|pas panic\|ERROR: AddressSanitizer\|runtime error:" "$log" \
      || fail "round $round: $(grep -A30 "orvane-thread-guard:\|pas panic\|AddressSanitizer\|runtime error:" "$log")"
  }

  # Unlocked through the prompt: the first load answers with the stored
  # keys, the page goes on with its next commands, and the window lives
  # through all of them.
  for n in $(seq 1 "$rounds"); do
    if (( n % 2 )); then lock; else kill_keyring; start_keyring locked; fi
    start_app
    window=$(prompt_window) || fail "no unlock prompt appeared (round $round)"
    grep -qF "$(basename "$guard")" "/proc/$app_pid/maps" || fail "the window runs without its thread guard"
    xdotool windowfocus --sync "$window"
    xdotool type --delay 10 "$password"
    xdotool key Return
    prompt_gone "$window"
    wait_for_line "hop command load_provider_settings handed over" "the load behind the unlock, round $round"
    # The page reads the settings once more after the first load: the
    # second answer comes after everything the first one set going.
    for _ in $(seq 1 2400); do
      (( $(answers_of load_provider_settings) >= 2 )) && break
      kill -0 "$app_pid" 2>/dev/null || fail "the window ended after the unlock (round $round)"
      sleep 0.05
    done
    (( $(answers_of load_provider_settings) >= 2 )) || fail "the page made no second load (round $round)"
    stop_app
  done
  echo "ok the window lives on through $rounds unlocks at the keyring'"'"'s prompt"

  # Cancelled: the load answers, naming the locked keyring, and the window stays.
  lock
  start_app
  window=$(prompt_window) || fail "no unlock prompt appeared (cancel)"
  xdotool windowfocus --sync "$window"
  xdotool key Escape
  prompt_gone "$window"
  wait_for_line "hop command load_provider_settings handed over" "the load behind the cancelled prompt"
  stop_app
  echo "ok a cancelled prompt answers the load"

  # The keyring is killed under its open prompt: the prompt ends and the
  # load answers (the bus brings up a keyring without the password, whose
  # own prompt is cancelled), instead of leaving the page preparing for good.
  lock
  start_app
  window=$(prompt_window) || fail "no unlock prompt appeared (killed keyring)"
  # The app has the bus start the next keyring at once: the name changes hands.
  kill -KILL "$keyring"
  wait "$keyring" 2>/dev/null
  for _ in $(seq 1 2400); do
    (( $(answers_of load_provider_settings) >= 1 )) && break
    # The new keyring'"'"'s prompt may come in the prompter'"'"'s same window.
    next=$(xdotool search --onlyvisible --name "Unlock Login Keyring" 2>/dev/null | head -n 1)
    if [[ -n "$next" ]]; then xdotool windowfocus --sync "$next" 2>/dev/null && xdotool key Escape; fi
    kill -0 "$app_pid" 2>/dev/null || fail "the window ended with its keyring"
    sleep 0.05
  done
  (( $(answers_of load_provider_settings) >= 1 )) || fail "the load never answered after the keyring went away"
  ! grep -qF "g_task_return_error" "$log" || fail "a prompt task was left unanswered: $(grep -F g_task "$log")"
  stop_app
  echo "ok a keyring killed under its prompt leaves no command unanswered"
'
