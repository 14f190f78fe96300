#!/usr/bin/env bash
# Runs one fuzz target for a bounded time and number of inputs: first every
# seed and every input kept from earlier runs, then new ones. New inputs that
# reach new code are kept in <work-dir>/corpus, a crashing one in
# <work-dir>/artifacts (replay it with: <fuzzer> <that file>).
# usage: run_fuzzer.sh <fuzzer> <seed-dir> <work-dir> <seconds> <runs> [<dictionary>]
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4 runs=$5 dictionary=${6:-}
mkdir -p "$work/corpus" "$work/artifacts"
options=(
  -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048
  -print_final_stats=1 -artifact_prefix="$work/artifacts/"
)
[[ -n $dictionary ]] && options+=(-dict="$dictionary")
exec "$fuzzer" "${options[@]}" "$work/corpus" "$seeds"
