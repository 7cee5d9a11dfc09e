#!/usr/bin/env bash
# A long fuzz run of every fuzz target, all at once, each in libFuzzer's fork
# mode, over its checked-in seeds and a corpus kept between runs outside the
# repository:
#   scripts/fuzz.sh [SECONDS]          (default 3600)
# Environment:
#   FUZZ_JOBS         fork processes in all, shared among the targets
#                     (default: every core; each target gets at least one)
#   FUZZ_TARGETS      targets to run, space-separated (default: all)
#   FUZZ_TIMEOUT      seconds one input may take before it is a finding (30)
#   FUZZ_RSS_MB       memory one process may use before it is a finding (2048)
#   SSTABLE_FUZZ_DIR  the kept state (default ~/.cache/sstable-fuzz): per
#                     target corpus/ (grows run after run), findings/ (the
#                     crash-, timeout-, oom- and leak- inputs) and last.log
#   JOBS              build parallelism (default 2)
# Prints per target the executions, coverage (cov: edges, ft: features),
# corpus size and the findings of this run. Exit status 1 when any target
# found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-3600}"
jobs="${FUZZ_JOBS:-$(nproc)}"
state="${SSTABLE_FUZZ_DIR:-$HOME/.cache/sstable-fuzz}"
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSSTABLE_FUZZ=ON -DSSTABLE_TESTS=OFF >/dev/null
# Every fuzz test of ctest but the checks of the build itself: "name binary
# seed-dir..." per line (the runner script and the arguments before the
# seed directories dropped).
manifest="$(ctest --test-dir "$build" --show-only=json-v1 -L fuzz -LE fuzz_check |
  python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    print(test["name"][len("fuzz_"):], command[2], *command[6:])
')"
if [ -n "${FUZZ_TARGETS:-}" ]; then
  manifest="$(echo "$manifest" | awk -v want=" $FUZZ_TARGETS " \
    'index(want, " " $1 " ")')"
fi
[ -n "$manifest" ] || { echo "fuzz.sh: no targets" >&2; exit 2; }
names=($(echo "$manifest" | awk '{print $1}'))
mkdir -p "$state"
cmake --build "$build" -j"${JOBS:-2}" --target "${names[@]}" >"$state/build.log" 2>&1 ||
  { tail -30 "$state/build.log"; exit 1; }

count=${#names[@]}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' INT TERM
stamp="$state/.started"
touch "$stamp"
i=0
while read -r name binary seeds; do
  # Fork processes: an even share, the remainder to the last targets.
  forks=$((jobs / count + (i >= count - jobs % count ? 1 : 0)))
  [ "$forks" -ge 1 ] || forks=1
  dir="$state/$name"
  mkdir -p "$dir/corpus" "$dir/findings"
  echo "$forks" >"$dir/forks"
  # shellcheck disable=SC2086  # seed directories, one word each
  (cd "$dir" && exec "$binary" -fork="$forks" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" \
    -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb="${FUZZ_RSS_MB:-2048}" \
    -artifact_prefix="$dir/findings/" corpus $seeds) >"$dir/last.log" 2>&1 &
  pids+=($!)
  i=$((i + 1))
done <<<"$manifest"
echo "fuzz.sh: ${count} targets, ${jobs} fork processes, ${seconds} s, state in ${state}"
for p in "${pids[@]}"; do wait "$p" || true; done

# The last status line of a fork-mode run:
#   #EXECS: cov: C ft: F corp: N exec/s E oom/timeout/crash: O/T/X time: Ss ...
found=0
printf '| %-22s | %5s | %13s | %6s | %7s | %7s | %20s | %8s |\n' target forks \
  executions cov ft corpus oom/timeout/crash findings
printf '|%s|\n' "------------------------|-------|---------------|--------|---------|---------|----------------------|----------"
for name in "${names[@]}"; do
  dir="$state/$name"
  line="$(grep -E '^#[0-9]+: cov: ' "$dir/last.log" | tail -1 || true)"
  read -r execs cov ft fails <<<"$(echo "$line" | awk '{
      sub("#", "", $1); sub(":", "", $1);
      print $1, $3, $5, $11}')"
  new="$(find "$dir/findings" -type f -newer "$stamp" | wc -l)"
  [ "$new" -eq 0 ] || found=1
  printf '| %-22s | %5s | %13s | %6s | %7s | %7s | %20s | %8s |\n' "$name" \
    "$(cat "$dir/forks")" "${execs:--}" "${cov:--}" "${ft:--}" \
    "$(find "$dir/corpus" -type f | wc -l)" "${fails:--}" "$new"
done
if [ "$found" -ne 0 ]; then
  echo "fuzz.sh: findings of this run:"
  find "$state" -path '*/findings/*' -type f -newer "$stamp" | head -20
  exit 1
fi
