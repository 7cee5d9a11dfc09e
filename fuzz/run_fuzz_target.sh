#!/usr/bin/env bash
# Runs one fuzz target: run_fuzz_target.sh TARGET [ARGUMENTS...]
# Fails when the target exits non-zero or when its output holds a sanitizer
# or libFuzzer report, so that a report the run recovered from (or that a
# target printed before exiting 0) cannot pass. The output is passed on.
set -uo pipefail
# A sanitizer report, a libFuzzer failure or a recovered UBSan error.
readonly report='runtime error:|ERROR: [A-Za-z]*Sanitizer|ERROR: libFuzzer|^SUMMARY: [A-Za-z]*Sanitizer'
log="$(mktemp "${TMPDIR:-/tmp}/fuzz_run.XXXXXX")"
trap 'rm -f "$log"' EXIT
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" "$@" >"$log" 2>&1
status=$?
cat "$log"
if grep -qE "$report" "$log"; then
  echo "run_fuzz_target.sh: sanitizer or libFuzzer report in the output" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "run_fuzz_target.sh: the target exited with status $status" >&2
fi
exit "$status"
