#!/usr/bin/env bash
# Builds everything and runs every test: CTest for the core, Vitest and
# Playwright for the page. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."

# Stages and their times, for the summary at the end.
started=$SECONDS
stage_started=$SECONDS
timings=()
stage_done() {
  timings+=("$(printf '%-18s %5d s' "$1" $((SECONDS - stage_started)))")
  stage_started=$SECONDS
}

bash scripts/setup.sh || exit 1
stage_done "setup"

# Every tree compiles through ccache. Its keys hold paths relative to the
# source tree and not the build folder, so a fresh clone in another folder
# finds what an earlier run compiled (the objects' debug information then
# names the folder of that first compile).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake --preset default "${launcher[@]}" >/dev/null || exit 1
cmake --build --preset default -j"$(nproc)" || exit 1
stage_done "build"

# --- Checking build: sanitizers and fuzzing ---------------------------------
# The core again, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of its own (no window, no benchmarks,
# and the page the main tree built embedded as it is). Unoptimised, with
# line tables only: all the sanitizers' reports need, at half the compile
# time of -O2 -g. It builds while the main tree's tests run, at a lower
# priority, on the processor time they leave idle; its CTest suite runs
# after them, and with it each fuzz target (label "fuzz") for a bounded time
# and number of inputs on its seed corpus.
sanitize_dir=build/sanitize
checking_flags="-O0 -gline-tables-only -DNDEBUG"
checking_build=""
stop_checking_build() { [[ -n "$checking_build" ]] && kill -- "-$checking_build" 2>/dev/null; }
trap stop_checking_build EXIT
if cmake -S . -B "$sanitize_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
     -DCMAKE_C_FLAGS_RELWITHDEBINFO="$checking_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$checking_flags" \
     -DORVANE_SANITIZE=ON -DORVANE_BUILD_FUZZERS=ON -DORVANE_BUILD_WINDOW=OFF -DORVANE_BUILD_BENCHMARKS=OFF \
     -DORVANE_PREBUILT_PAGE="$PWD/build/web/dist" >/dev/null; then
  # A session of its own, so an interrupted run ends the whole build.
  setsid nice -n 15 cmake --build "$sanitize_dir" -j"$(nproc)" >"$sanitize_dir/build.log" 2>&1 &
  checking_build=$!
fi
stage_done "checking configure"

# Each failed test's own output again at the end of the run, where a reader of
# only the run's last lines (a CI summary) finds why it failed.
failed_outputs=()
keep_failed_output() {
  local log="$1/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || return 0
  # Per failed test: the lines that say what failed (at most 40), then its last 30.
  failed_outputs+=("$(awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; m = 0; next }
    { lines[++n % 30] = $0 }
    /Failure$|FAIL|Expected|Which is|[Ee]rror:|[Tt]imed? ?out/ && m < 40 { marked[++m] = $0 }
    /^Test Failed\./ || /^Test time out/ {
      printf "=== %s failed; what it said of the failure:\n", name
      for (i = 1; i <= m; i++) print marked[i]
      print "--- its last lines:"
      for (i = (n > 30 ? n - 29 : 1); i <= n; i++) print lines[i % 30]
    }
  ' "$log")")
}

status=0
ctest --preset default -j"$(nproc)" --timeout 600 --output-on-failure || { status=1; keep_failed_output build; }
stage_done "ctest"

if [[ -f web/package.json ]]; then
  (cd web && npm run check) || status=1
  stage_done "page check"
  (cd web && npm test) || status=1
  stage_done "vitest"
  if grep -q '"test:e2e"' web/package.json; then
    # The page tests run against the page the build just embedded.
    (cd web && ORVANE_PAGE_DIST="$PWD/../build/web/dist" npm run test:e2e) || status=1
    stage_done "playwright"
  fi
fi

if [[ -n "$checking_build" ]] && wait "$checking_build"; then
  checking_build=""
  stage_done "sanitizer build"
  ctest --test-dir "$sanitize_dir" -j"$(nproc)" --timeout 600 --output-on-failure || { status=1; keep_failed_output "$sanitize_dir"; }
  stage_done "sanitizer ctest"
else
  checking_build=""
  tail -n 50 "$sanitize_dir/build.log" >&2 2>/dev/null
  echo "the sanitizer build failed (all of its output: $sanitize_dir/build.log)" >&2
  status=1
fi
# -----------------------------------------------------------------------------

((${#failed_outputs[@]} == 0)) || printf '%s\n' "${failed_outputs[@]}"
printf '%s\n' "${timings[@]}" "$(printf '%-18s %5d s' total $((SECONDS - started)))"
if ((status == 0)); then echo "all test suites passed"; else echo "some tests FAILED" >&2; fi
exit "$status"
