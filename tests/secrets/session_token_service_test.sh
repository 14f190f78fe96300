#!/usr/bin/env bash
# The desktop session token through the harness against a real Secret
# Service (gnome-keyring inside a private D-Bus session, a private HOME).
set -euo pipefail
harness="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

fail() { echo "FAIL: $*" >&2; exit 1; }
export -f fail
export harness

out=$(echo '{"id":1,"command":"set_desktop_session_token","args":{"token":"t"}}' \
  | DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$harness" 2>/dev/null)
grep -qF '{"id":1,"error":"failed to store desktop session token in Secret Service: no Secret Service is reachable' <<<"$out" \
  || fail "store without a bus: $out"

dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "orvane-test-password" | gnome-keyring-daemon --unlock --components=secrets)"
  run() { printf "%s\n" "$@" | "$harness" 2>/dev/null; }

  out=$(run "{\"id\":1,\"command\":\"get_desktop_session_token\",\"args\":{}}" \
            "{\"id\":2,\"command\":\"set_desktop_session_token\",\"args\":{\"token\":\"desk-token-1\"}}")
  grep -qxF "{\"id\":1,\"ok\":null}" <<<"$out" || fail "read before any store: $out"
  grep -qxF "{\"id\":2,\"ok\":null}" <<<"$out" || fail "store: $out"
  [[ $(secret-tool lookup service io.orvane.desktop account desktopSessionToken) == desk-token-1 ]] \
    || fail "the token is not in the Secret Service"

  # A later run reads it back, then removes it.
  out=$(run "{\"id\":3,\"command\":\"get_desktop_session_token\",\"args\":{}}" \
            "{\"id\":4,\"command\":\"clear_desktop_session_token\",\"args\":{}}" \
            "{\"id\":5,\"command\":\"get_desktop_session_token\",\"args\":{}}" \
            "{\"id\":6,\"command\":\"set_desktop_session_token\",\"args\":{\"token\":\" \"}}")
  grep -qxF "{\"id\":3,\"ok\":\"desk-token-1\"}" <<<"$out" || fail "read back: $out"
  grep -qxF "{\"id\":4,\"ok\":null}" <<<"$out" || fail "remove: $out"
  grep -qxF "{\"id\":5,\"ok\":null}" <<<"$out" || fail "read after removal: $out"
  grep -qxF "{\"id\":6,\"error\":\"desktop session token cannot be empty\"}" <<<"$out" || fail "blank token: $out"
  ! secret-tool lookup service io.orvane.desktop account desktopSessionToken >/dev/null 2>&1 \
    || fail "the item outlived its removal"
'
[[ -z $(find "$HOME" -type f -name "*.json" 2>/dev/null) ]] || fail "a file was written: $(find "$HOME" -type f)"
echo "session token through the Secret Service: ok"
