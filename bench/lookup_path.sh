#!/usr/bin/env bash
# The path of one cold lookup from the C interface to the file read: builds
# the library without optimisation (-O0 -g, build-trace/), runs
# bench/lookup_path.c under gdb, steps from sst_get to FilePosix::ReadAt
# and counts the repository's source files on the way and the moves between
# them (a move: two consecutive steps execute different files; steps in
# the standard library and system headers do not count).
#   bench/lookup_path.sh [-v] [bloom] [whole]
#     -v     also prints every step
#     bloom  the table carries a Bloom filter (the lookup asks it first)
#     whole  steps on to the end of sst_get (the decoding, the search in
#            the block, the answer) instead of stopping at the file read
set -euo pipefail
verbose=0
table_kind=
stop=read
for arg in "$@"; do
  case "$arg" in
    -v) verbose=1 ;;
    bloom) table_kind=bloom ;;
    whole) stop=return ;;
    *) echo "usage: $0 [-v] [bloom] [whole]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
repo=$(pwd)
dir=build-trace
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O0 -g" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" -DSSTABLE_TESTS=OFF >/dev/null
cmake --build "$dir" -j"${JOBS:-4}" --target sstable >/dev/null
cc -O0 -g -I. bench/lookup_path.c -L"$dir" -lsstable -Wl,-rpath,"$repo/$dir" \
  -o "$dir/lookup_path"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
LOOKUP_PATH_REPO="$repo" LOOKUP_PATH_OUT="$work/steps" LOOKUP_PATH_STOP="$stop" \
  gdb -q -batch -x bench/lookup_path.py --args "$dir/lookup_path" "$work" \
  $table_kind \
  >"$work/gdb.log" 2>&1 || { cat "$work/gdb.log" >&2; exit 1; }
if ! grep -q '^END$' "$work/steps"; then
  echo "the lookup never reached its end ($stop)" >&2
  exit 1
fi
grep -v '^END$' "$work/steps" >"$work/path"
cp "$work/path" "$dir/lookup_path.steps"
if [ "$verbose" = 1 ]; then cat "$work/path"; fi
# Files in order of first execution, moves, and how often each is
# entered: first over every file of the repository, then without the
# vocabulary the whole library uses (base/: StringPiece, Mutex, the smart
# pointers, logging; file/file_base.h: Status), as the standard library is
# left out.
count() {
  awk '{ split($1, at, ":"); f = at[1];
         if (f != last) { if (last != "") moves++; visits[f]++; last = f }
         if (!(f in seen)) { seen[f] = 1; order[++n] = f } }
       END { printf "%d steps, %d files, %d moves\n", NR, n, moves;
             for (i = 1; i <= n; i++)
               printf "  %-48s entered %d times\n", order[i], visits[order[i]] }'
}
echo "every repository file:"
count <"$work/path"
echo "without base/ and file/file_base.h:"
grep -v -e '^base/' -e '^file/file_base\.h:' "$work/path" | count
