#!/usr/bin/env bash
# Prints what the window costs per stage state and rendering path, beside a
# bare canvas window measured over the same seconds (see window_cost.py), and
# last the CPU of one bare bridge round trip and of the level poll's command.
# Usage: bench/app/window_cost.sh [build-dir] [--seconds S] [--paths a,b] [--screenshot PATH]
# Builds the loopback app tree of the whole-app test when it is missing.
# The fakes listen on a fixed port: beside other runs of the whole-app set-up,
# run it in a network namespace of its own:
#   unshare -n bash -c 'ip link set lo up && bench/app/window_cost.sh'.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build="$source_dir/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build=$1; shift; fi
build=$(cd "$build" && pwd)
port=$(sed -n 's/^ORVANE_WHOLE_APP_PROVIDER_PORT:STRING=//p' "$build/CMakeCache.txt")
port=${port:-24890}
tree="$build/whole-app-loopback"
fakes="$build/tests/whole_app/orvane-whole-app-fakes"
[[ -x "$fakes" ]] || { echo "build the fakes first: cmake --build $build --target orvane-whole-app-fakes" >&2; exit 1; }
app="${ORVANE_FIGURES_APP:-$tree/orvane}"
[[ -n "${ORVANE_FIGURES_APP:-}" ]] || "$source_dir/tests/whole_app/build_loopback_app.sh" "$source_dir" "$tree" "$port" >/dev/null
"$source_dir/tests/whole_app/whole_app_session.sh" "$here/window_cost.py" "$app" "$fakes" "$port" "$@"
# What one level poll should cost: a bare round trip through the same bridge, and the poll's command alone.
echo "-- the bridge alone ($(cut -d' ' -f1-3 /proc/loadavg | sed 's/^/load /'))"
if [[ -x "$build/orvane-shell-probe" ]]; then
  "$source_dir/bench/shell/bridge_roundtrip.sh" "$build" 2000 | sed 's/^/   /'
else
  echo "   build $build/orvane-shell-probe (the tests) to measure a bare bridge round trip"
fi
