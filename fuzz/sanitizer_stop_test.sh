#!/usr/bin/env bash
# Checks that the fuzz build stops on what it finds:
#   sanitizer_stop_test.sh CANARY RUNNER
# CANARY is sanitizer_stop_fuzz (signed overflow on inputs starting with
# "overflow"), RUNNER is run_fuzz_target.sh, which ctest runs every fuzz
# target through. Replaying a seed directory the way ctest does, the canary
# must pass on a harmless input, and on the overflowing one exit non-zero
# with the UBSan report and save the input; the runner must fail a run that
# prints a sanitizer report even when it exits 0.
set -uo pipefail
canary="$1"
runner="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/sanitizer_stop.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

mkdir "$work/seeds" "$work/corpus" "$work/findings"
printf 'harmless' >"$work/seeds/harmless"
"$runner" "$canary" -runs=0 "$work/corpus" "$work/seeds" >"$work/log" 2>&1 ||
  fail "the canary fails on a harmless input: $(cat "$work/log")"

printf 'overflow!' >"$work/seeds/overflow"
"$canary" -runs=0 -artifact_prefix="$work/findings/" "$work/corpus" \
  "$work/seeds" >"$work/log" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "undefined behaviour did not stop the run: $(cat "$work/log")"
grep -q "runtime error: signed integer overflow" "$work/log" ||
  fail "no UBSan report in the output: $(cat "$work/log")"
saved="$(ls "$work/findings")"
[ "$(cat "$work/findings/$saved" 2>/dev/null)" = "overflow!" ] ||
  fail "the input was not saved (findings: '$saved')"
"$runner" "$canary" -runs=0 -artifact_prefix="$work/findings/" \
  "$work/corpus" "$work/seeds" >/dev/null 2>&1 &&
  fail "the runner passes a run that stopped on undefined behaviour"

for line in "t.cc:1:2: runtime error: signed integer overflow" \
  "==1==ERROR: AddressSanitizer: heap-buffer-overflow" \
  "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior t.cc:1:2"; do
  "$runner" sh -c "echo '$line'; exit 0" >/dev/null 2>&1 &&
    fail "the runner passes a run that printed: $line"
done
"$runner" sh -c "echo 'Done 10 runs in 1 second(s)'" >/dev/null 2>&1 ||
  fail "the runner fails a clean run"
echo "OK: the fuzz build stops on undefined behaviour and the runner fails on any report"
