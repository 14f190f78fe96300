#!/usr/bin/env bash
# Prints the figures a user feels (see figures.py), on the whole-app set-up,
# then where a reply's bytes-to-sound time goes: the bridge (the shell probe
# answering a synthesis call with the reply audio, in the real window) and the
# page's playback (media_start.py: the page's own playback code in WebKitGTK
# on a private sound server), and last the bytes-to-sound and reply goals set
# against those two, all measured in the same run.
# Usage: bench/app/figures.sh [build-dir]
# Builds the loopback app tree of the whole-app test when it is missing.
# ORVANE_FIGURES_APP=<binary>: the turns of another loopback build of the app
# (a "before" beside the working tree's "after"), with this tree's fakes.
# ORVANE_FIGURES_TURNS_ONLY=1: the turns and the playback split, no start-up,
# memory or idle CPU figures.
# The turns run with ORVANE_HOP_TRACE set: the app then writes its timing
# marks (core and page) to its log, which the hop-by-hop split reads.
# The fakes listen on a fixed port: beside other runs of the whole-app set-up,
# run it in a network namespace of its own:
#   unshare -n bash -c 'ip link set lo up && bench/app/figures.sh'.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
port=$(sed -n 's/^ORVANE_WHOLE_APP_PROVIDER_PORT:STRING=//p' "$build/CMakeCache.txt")
port=${port:-24890}
tree="$build/whole-app-loopback"
fakes="$build/tests/whole_app/orvane-whole-app-fakes"
probe="$build/orvane-shell-probe"
[[ -x "$fakes" ]] || { echo "build the fakes first: cmake --build $build --target orvane-whole-app-fakes" >&2; exit 1; }
app="${ORVANE_FIGURES_APP:-$tree/orvane}"
[[ -n "${ORVANE_FIGURES_APP:-}" ]] || "$source_dir/tests/whole_app/build_loopback_app.sh" "$source_dir" "$tree" "$port" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source_dir/tests/whole_app/whole_app_session.sh" "$here/figures.py" "$app" "$fakes" "$port" | tee "$work/figures.txt"

echo "-- where bytes-to-sound goes ($(cut -d' ' -f1-3 /proc/loadavg | sed 's/^/load /'))"
espeak-ng -w "$work/reply.wav" "The moon has no weather at all, only sunshine and shadow."
if [[ -x "$probe" ]]; then
  # The same private desktop as the window tests; the page reads the secret service at mount.
  answers=$(bash -c 'source "$1/tests/app/xvfb_session.sh"; start_xvfb
    dbus-run-session -- bash -c "printf orvane-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec \"\$0\" bench-audio \"\$1\" 12" "$2" "$3" 2>/dev/null' bench "$source_dir" "$probe" "$work/reply.wav" |
    sed -n 's/^audio answers //p')
  python3 - "$answers" <<'EOF' | tee -a "$work/figures.txt"
import statistics, sys
values = [float(v) for v in sys.argv[1].split()]
if values:
    print("%-43s %-11s %-10s (median of %d, %.1f-%.1f: %s)" % (
        "  synthesis answer over the bridge", "%.1f ms" % statistics.median(values), "-", len(values),
        min(values), max(values), ", ".join("%.1f" % v for v in values)))
else:
    print("  synthesis answer over the bridge: n/a")
EOF
else
  echo "  synthesis answer over the bridge: build $probe (the tests) to measure it"
fi
"$source_dir/web/node_modules/.bin/rolldown" "$here/media_start.ts" --format iife -o "$work/media_start.js" >/dev/null
"$source_dir/tests/whole_app/whole_app_session.sh" "$here/media_start.py" "$work/media_start.js" 6 |
  tee -a "$work/figures.txt"

# The goal for bytes-to-sound in the whole app: within 30 ms of the isolated
# playback path plus the bridge, all three measured in this run.
python3 - "$work/figures.txt" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
def median(name):
    found = re.search(r"^\s*" + re.escape(name) + r"\s+([0-9.]+) ms", text, re.M)
    return float(found.group(1)) if found else None
whole = median("synthesis request to sound on the sink")
bridge = median("synthesis answer over the bridge")
isolated = median("bytes in page to first sound")
reply = median("final reply to synthesis request")
print("-- goals of this run")
if None not in (whole, bridge, isolated):
    print("  synthesis request to first sound %.1f ms against isolated %.1f + bridge %.1f = %.1f ms:"
          " %+.1f ms (goal within 30 ms)" % (whole, isolated, bridge, isolated + bridge, whole - isolated - bridge))
else:
    print("  synthesis request to first sound: a figure is missing (whole %s, isolated %s, bridge %s)"
          % (whole, isolated, bridge))
print("  final reply to synthesis request %s (goal < 10 ms)" % ("%.1f ms" % reply if reply is not None else "n/a"))
EOF
