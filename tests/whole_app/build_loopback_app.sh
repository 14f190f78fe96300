#!/usr/bin/env bash
# Builds the application a second time with every provider base URL on one
# loopback port, where the whole-app test runs its fake providers. Only the
# app target is built; tests and benchmarks stay out of this tree.
set -euo pipefail
source_dir=$1 binary_dir=$2 port=$3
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
