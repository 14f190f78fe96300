#!/usr/bin/env bash
# Builds everything and runs every test: CTest for the core, Vitest and
# Playwright for the page. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1
cmake --preset default >/dev/null || exit 1
cmake --build --preset default -j"$(nproc)" || exit 1

status=0
ctest --preset default -j"$(nproc)" --timeout 600 || status=1

if [[ -f web/package.json ]]; then
  (cd web && npm run check) || status=1
  (cd web && npm test) || status=1
  if grep -q '"test:e2e"' web/package.json; then
    # The page tests run against the page the build just embedded.
    (cd web && ORVANE_PAGE_DIST="$PWD/../build/web/dist" npm run test:e2e) || status=1
  fi
fi

# --- Checking build: sanitizers and fuzzing ---------------------------------
# The core again, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of its own (no window, no benchmarks).
# The CTest suite runs there, and with it each fuzz target (label "fuzz") for
# a bounded time and number of inputs on its seed corpus.
sanitize_dir=build/sanitize
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if cmake -S . -B "$sanitize_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
     -DORVANE_SANITIZE=ON -DORVANE_BUILD_FUZZERS=ON -DORVANE_BUILD_WINDOW=OFF -DORVANE_BUILD_BENCHMARKS=OFF \
     >/dev/null &&
   cmake --build "$sanitize_dir" -j"$(nproc)"; then
  ctest --test-dir "$sanitize_dir" -j"$(nproc)" --timeout 600 --output-on-failure || status=1
else
  echo "the sanitizer build failed" >&2
  status=1
fi
# -----------------------------------------------------------------------------

if ((status == 0)); then echo "all test suites passed"; else echo "some tests FAILED" >&2; fi
exit "$status"
