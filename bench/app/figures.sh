#!/usr/bin/env bash
# Prints the figures a user feels (see figures.py), on the whole-app set-up.
# Usage: bench/app/figures.sh [build-dir]
# Builds the loopback app tree of the whole-app test when it is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
port=$(sed -n 's/^ORVANE_WHOLE_APP_PROVIDER_PORT:STRING=//p' "$build/CMakeCache.txt")
port=${port:-42890}
tree="$build/whole-app-loopback"
fakes="$build/tests/whole_app/orvane-whole-app-fakes"
[[ -x "$fakes" ]] || { echo "build the fakes first: cmake --build $build --target orvane-whole-app-fakes" >&2; exit 1; }
"$source_dir/tests/whole_app/build_loopback_app.sh" "$source_dir" "$tree" "$port" >/dev/null
exec "$source_dir/tests/whole_app/whole_app_session.sh" "$here/figures.py" "$tree/orvane" "$fakes" "$port"
