#!/usr/bin/env bash
# The tool with N threads on unsorted input: `sstable build` in memory and
# with --memory-limit 512M, against `sort --parallel=N | sstable build
# --sorted`, and `sstable shard --shards 16`, for each N. The rows of one
# round run one after another for every N, the order of N rotating between
# rounds; the table gives the median wall-clock seconds. nproc and the load
# average are printed before and after, since wall-clock scaling depends on
# free cores.
#
# Usage: bench/tool_threads_bench.sh TOOL [ENTRIES] [ROUNDS] [DIR] [N...]
#   TOOL     the sstable binary (e.g. build-rel/tools/sstable)
#   ENTRIES  input lines (default 10000000: 16-byte keys, 100-byte values,
#            1.16 GB of text, in random order)
#   ROUNDS   rounds (default 3)
#   DIR      scratch directory (default /tmp/tool_threads_bench)
#   N...     thread counts (default 1 2 4 8 15)
set -euo pipefail
tool=$(readlink -f "$1")
entries=${2:-10000000}
rounds=${3:-3}
dir=${4:-/tmp/tool_threads_bench}
shift $(($# < 4 ? $# : 4))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8 15)
mkdir -p "$dir"
input="$dir/input-$entries.txt"
if [ ! -s "$input" ]; then
  /usr/bin/python3 - "$entries" > "$input" <<'EOF'
import random, sys
n = int(sys.argv[1])
order = list(range(n))
random.Random(1).shuffle(order)
letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
pattern = (b"pattern-" * 7)[:50]
out = sys.stdout.buffer
lines = []
for i in order:
    value = bytes(letters[(i * 7 + j * 13) % 52] for j in range(50)) + pattern
    lines.append(b"key%013d\t%s\n" % (i, value))
    if len(lines) == 100000:
        out.write(b"".join(lines))
        lines = []
out.write(b"".join(lines))
EOF
fi

# Wall-clock seconds of the command in "$@".
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

run_row() {  # row n
  local out="$dir/out.sst"
  rm -rf "$dir"/out* "$dir/tmp"
  mkdir -p "$dir/tmp"
  case "$1" in
    memory) seconds "$tool" build "$out" --codec snappy --threads "$2" \
              --input "$input" ;;
    limit) seconds "$tool" build "$out" --codec snappy --threads "$2" \
             --memory-limit 512M --tmp-dir "$dir/tmp" --input "$input" ;;
    sort) seconds bash -c "LC_ALL=C sort -s -t \$'\\t' -k1,1 --parallel=$2 \
             -S 2G -T '$dir/tmp' '$input' | '$tool' build '$out' --sorted \
             --codec snappy --threads $2" ;;
    shard) seconds "$tool" shard "$out" --shards 16 --codec snappy \
             --threads "$2" --input "$input" ;;
  esac
}

rows=(memory limit sort shard)
declare -A times
echo "tool_threads_bench: $entries entries, $rounds rounds, $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "before: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; ++r)); do
  for ((k = 0; k < ${#counts[@]}; ++k)); do
    n=${counts[$(((k + r) % ${#counts[@]}))]}
    for row in "${rows[@]}"; do
      times[$row,$n]+="$(run_row "$row" "$n") "
    done
  done
done
echo "after: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf "\n| %-44s |" "seconds (median)"
for n in "${counts[@]}"; do printf " N = %-3s |" "$n"; done
printf "\n|%s|" "----------------------------------------------"
for n in "${counts[@]}"; do printf "%s|" "---------"; done
echo
declare -A names=([memory]="build, in memory" [limit]="build --memory-limit 512M"
                  [sort]="sort --parallel=N | build --sorted" [shard]="shard --shards 16, in memory")
for row in "${rows[@]}"; do
  printf "| %-44s |" "${names[$row]}"
  for n in "${counts[@]}"; do
    printf " %7.2f |" "$(echo "${times[$row,$n]}" | median)"
  done
  echo
done
rm -rf "$dir"/out* "$dir/tmp"
