#!/usr/bin/env bash
# A full-descriptor-table case, run under the sanitizers: the callback
# server's by default, or the one named by the second argument.
#
# While the descriptor table is full, UndefinedBehaviorSanitizer's vptr check
# cannot tell a sound object from a broken one: on a miss in its type cache it
# probes the object's vtable through a pipe, the pipe cannot be made, and it
# reports "object has invalid vptr" for memory the program has just read the
# vptr from (the memory dump after it fails the same way, "<memory cannot be
# printed>", unless a descriptor came free in between). Such reports carry no
# finding and are let through: the memory faults that garble a vptr are
# AddressSanitizer's to catch, and a vptr of the wrong type is still reported
# with its type. Any other report, of either sanitizer, fails the case as it
# would anywhere else.
set -uo pipefail

tests_binary=$1
case_name=${2:-CallbackServerUnderLoad.AFullDescriptorTableIsWaitedOutAndServingGoesOn}

output=$(mktemp)
trap 'rm -f "$output"' EXIT

# Going on after a report lets the case finish, so every report is seen.
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=0:print_stacktrace=0" \
  "$tests_binary" --gtest_filter="$case_name" >"$output" 2>&1
status=$?
cat "$output"

if ((status != 0)); then
  echo "the case failed (exit status $status)" >&2
  exit 1
fi
if ! grep -q '^\[  PASSED  \] 1 test\.' "$output"; then
  echo "the case did not run" >&2
  exit 1
fi

# A report the full table made: its error, then the invalid-vptr note
# (sanitizer warnings in between are skipped).
unverifiable_or_other=$(grep -v '^==[0-9]*==WARNING:' "$output" | awk '
  /: runtime error: / {
    reports++
    error = $0
    if ((getline note) > 0 && error ~ /which does not point to an object of type/ &&
        note ~ /: note: object has invalid vptr$/)
      unverifiable++
  }
  END { printf "%d %d\n", unverifiable, reports - unverifiable }')
read -r unverifiable other <<<"$unverifiable_or_other"

if ((other > 0)); then
  echo "$other sanitizer report(s) besides the unverifiable vptr checks" >&2
  exit 1
fi
echo "passed; $unverifiable vptr check(s) could not probe a vtable while the descriptor table was full"
