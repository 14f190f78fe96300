#!/usr/bin/env bash
# Saves and loads the settings through the harness against a real Secret
# Service: gnome-keyring inside a private D-Bus session, with a private HOME.
#
# A fresh HOME has no keyring at all, and creating the default ("login")
# collection would need an interactive prompt. `gnome-keyring-daemon --unlock`
# reads a password on standard input and creates the login keyring with it,
# already unlocked, which is all the Secret Service needs here.
set -euo pipefail
harness="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

fail() { echo "FAIL: $*" >&2; exit 1; }

settings() {  # openaiApiKey, cartesiaApiKey (JSON text inside the quotes)
  printf '{"deepgramApiKey":"","openaiApiKey":"%s","cartesiaApiKey":"%s","cartesiaVoiceId":"voice",' "$1" "$2"
  printf '"elevenlabsApiKey":"","elevenlabsVoiceId":"","hermesSecret":"","replySecret":"reply-1","themeMode":"dark"}'
}
save_line() { printf '{"id":"save","command":"save_provider_settings","args":{"settings":%s}}\n' "$(settings "$1" "$2")"; }
load_line='{"id":"load","command":"load_provider_settings","args":{}}'
settings_file="$HOME/.config/orvane/dev-secrets.json"
export -f fail save_line settings
export load_line settings_file harness

# Where no Secret Service answers, nothing is kept anywhere: not in the file.
out=$( { save_line sk-none ""; echo "$load_line"; } \
  | DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$harness" 2>/dev/null)
grep -qF '{"id":"save","error":"failed to store provider secrets in Secret Service: no Secret Service is reachable without a D-Bus session bus: ' <<<"$out" \
  || fail "save without a bus: $out"
grep -qF '{"id":"load","error":"failed to read provider secrets from Secret Service: no Secret Service is reachable' <<<"$out" \
  || fail "load without a bus: $out"
[[ ! -e "$settings_file" ]] || fail "a save without a Secret Service wrote the settings file"

# A bus without any Secret Service to start.
cat >"$work/bare-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=$work</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
out=$( { save_line sk-none ""; } | dbus-run-session --config-file="$work/bare-bus.conf" -- "$harness" 2>/dev/null)
grep -qF '{"id":"save","error":"failed to store provider secrets in Secret Service: no Secret Service is running: ' <<<"$out" \
  || fail "save on a bus without a Secret Service: $out"
[[ ! -e "$settings_file" ]] || fail "a save without a Secret Service wrote the settings file"

dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "orvane-test-password" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL

  # A NUL inside a value survives the round trip.
  out=$( { save_line sk-test-1 "ca\\u0000tail"; echo "$load_line"; } | "$harness" 2>/dev/null)
  grep -qxF "{\"id\":\"save\",\"ok\":null}" <<<"$out" || fail "save: $out"
  grep -qF "\"openaiApiKey\":\"sk-test-1\",\"cartesiaApiKey\":\"ca\\u0000tail\",\"cartesiaVoiceId\":\"voice\"" <<<"$out" \
    || fail "load after save: $out"
  grep -qF "\"replySecret\":\"reply-1\"" <<<"$out" || fail "reply secret not loaded: $out"

  [[ $(secret-tool lookup service io.orvane.desktop account openaiApiKey) == sk-test-1 ]] \
    || fail "the item is not in the Secret Service"
  # Read the whole listing first: grep -q stopping early would end secret-tool
  # with SIGPIPE, which pipefail reports as a failure.
  listing=$(secret-tool search --all service io.orvane.desktop account openaiApiKey 2>&1)
  grep -qxF "label = Hey Orvane openaiApiKey" <<<"$listing" || fail "item label: $listing"
  grep -qxF "  \"openaiApiKey\": \"\"," "$settings_file" || fail "the file holds the secret: $(cat "$settings_file")"
  grep -qxF "  \"cartesiaVoiceId\": \"voice\"," "$settings_file" || fail "the file lacks the ordinary fields"
  ! grep -q "sk-test-1\|reply-1" "$settings_file" || fail "a secret value is in the file"
  [[ $(stat -c %a "$settings_file") == 600 ]] || fail "file mode"

  # An empty value removes the item.
  out=$( { save_line "" ""; echo "$load_line"; } | "$harness" 2>/dev/null)
  grep -qF "\"openaiApiKey\":\"\",\"cartesiaApiKey\":\"\"," <<<"$out" || fail "load after clearing: $out"
  ! secret-tool lookup service io.orvane.desktop account openaiApiKey >/dev/null 2>&1 || fail "the item outlived its clearing"

  # A record the reader refuses never reaches the body.
  out=$(echo "{\"id\":3,\"command\":\"save_provider_settings\",\"args\":{\"settings\":{}}}" | "$harness" 2>/dev/null)
  grep -qxF "{\"id\":3,\"error\":\"invalid args \`settings\` for command \`save_provider_settings\`: missing field \`deepgramApiKey\`\"}" <<<"$out" \
    || fail "refused record: $out"
' 2> >(grep -v -e "fd limit" -e "^$" >&2)

echo "secret service round trip: all checks passed"
