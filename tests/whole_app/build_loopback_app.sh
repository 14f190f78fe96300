#!/usr/bin/env bash
# Makes BINARY_DIR/orvane: the application with every provider base URL on
# one loopback port, where the whole-app test runs its fake providers.
# Usage: build_loopback_app.sh SOURCE_DIR BINARY_DIR PORT
# Where BINARY_DIR is the whole-app-loopback folder of a build tree that
# links that program itself (tests/whole_app/CMakeLists.txt), this builds that
# target; otherwise the app is built in a tree of its own (only the app
# target; tests and benchmarks stay out of it).
set -euo pipefail
source_dir=$1 binary_dir=$2 port=$3
parent=$(dirname "$binary_dir")
if [[ "$(basename "$binary_dir")" == whole-app-loopback ]] &&
   grep -qx 'ORVANE_WHOLE_APP_IN_TREE:INTERNAL=ON' "$parent/CMakeCache.txt" 2>/dev/null &&
   grep -qx "ORVANE_WHOLE_APP_PROVIDER_PORT:STRING=$port" "$parent/CMakeCache.txt"; then
  exec cmake --build "$parent" --target orvane-whole-app
fi
base="http://127.0.0.1:$port"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$source_dir" -B "$binary_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF "${launcher[@]}" \
  -DORVANE_OPENAI_BASE_URL="$base" -DORVANE_ELEVENLABS_BASE_URL="$base" \
  -DORVANE_DEEPGRAM_BASE_URL="$base" -DORVANE_CARTESIA_BASE_URL="$base" \
  -DORVANE_API_BASE="" >/dev/null
cmake --build "$binary_dir" --target orvane -j "${ORVANE_LOOPBACK_JOBS:-3}"
