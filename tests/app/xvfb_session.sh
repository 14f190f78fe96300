# Sourced by the window tests: a private X server and D-Bus session, and
# private data, cache and config homes, all removed on exit.
work_dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work_dir"
}
trap cleanup EXIT

# -noreset: by default the server starts over whenever its last client
# leaves, and a client connecting at that moment (the app, while the
# accessibility bus's launcher lets go of the display) is dropped before it
# is answered and fails with "cannot open display". The server is taken
# once a client has been answered on it.
start_xvfb() {
  : >"$work_dir/display"
  Xvfb -displayfd 3 -noreset -screen 0 "${ORVANE_TEST_SCREEN:-1280x1024}x24" -nolisten tcp 3>"$work_dir/display" 2>"$work_dir/xvfb.log" &
  xvfb_pid=$!
  local give_up=$((SECONDS + 60))
  until [[ -s "$work_dir/display" ]] && xdpyinfo -display ":$(tr -d '\n' <"$work_dir/display")" >/dev/null 2>&1; do
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work_dir/xvfb.log" >&2; return 1; }
    ((SECONDS < give_up)) || { echo "Xvfb gave no display that answers within a minute" >&2; cat "$work_dir/xvfb.log" >&2; return 1; }
    sleep 0.05
  done
  export DISPLAY=":$(tr -d '\n' <"$work_dir/display")"
  unset WAYLAND_DISPLAY
  export XDG_DATA_HOME="$work_dir/data" XDG_CACHE_HOME="$work_dir/cache" XDG_CONFIG_HOME="$work_dir/config"
  export XDG_RUNTIME_DIR="$work_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  # Software rendering: Xvfb has no GPU.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
}

# A desktop whose keyring shows its own unlock prompt: the private X server
# for gcr-prompter, a home of its own where the keyring keeps its files
# (under the default data home), and the prompt's title untranslated, as the
# tests find the prompt by it. Ends the test as skipped (77) when a tool is
# missing.
start_keyring_desktop() {
  local tool
  for tool in gnome-keyring-daemon /usr/libexec/gcr-prompter xdotool gdbus; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 77; }
  done
  start_xvfb || exit 1
  export HOME="$work_dir/home"
  mkdir -p "$HOME"
  unset XDG_DATA_HOME
  export LC_ALL=C.UTF-8 LANGUAGE=C
}
