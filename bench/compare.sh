#!/usr/bin/env bash
# Prints the codec's throughput beside gzip -6 and gzip -d on the same bytes:
# each set of pieces that lzhuf_bench measures, joined into one file, which
# gzip compresses and expands once per timing (best of several runs).
#
# Usage: bench/compare.sh [BUILD_DIR]     (default: build, configured if new)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target lzhuf_bench -j"$(nproc)" >/dev/null
bench="$build/bin/lzhuf_bench"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --dump-corpus="$tmp" >"$tmp/sets"
"$bench" --benchmark_format=csv --benchmark_min_time=0.5 >"$tmp/ours.csv" 2>/dev/null

# Best wall time of a command in microseconds, output discarded.
best_us() {
  local best=-1 start end took
  for _ in 1 2 3 4 5 6 7; do
    start=${EPOCHREALTIME/./}
    "$@" >/dev/null
    end=${EPOCHREALTIME/./}
    took=$((end - start))
    if [ "$best" -lt 0 ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  echo "$best"
}

# Our MB/s for a benchmark name, from the csv (bytes_per_second column).
ours() {
  awk -F, -v name="\"$1\"" 'NR > 1 && $1 == name { printf "%.1f", $6 / 1e6 }' "$tmp/ours.csv"
}

echo "cores: $(nproc)"
printf '%-20s %-11s | %-30s | %-30s\n' "" "size" "compress MB/s" "expand MB/s"
printf '%-11s %8s %5s %5s | %13s %10s %5s | %13s %10s %5s\n' \
  set bytes lzhuf gzip lzhuf "gzip -6" ratio lzhuf "gzip -d" ratio
while read -r name pieces total compressed; do
  file="$tmp/$name.bin"
  gzip -6 -c "$file" >"$file.gz"
  gz_size=$(stat -c %s "$file.gz")
  c_us=$(best_us gzip -6 -c "$file")
  d_us=$(best_us gzip -d -c "$file.gz")
  our_c=$(ours "compress/$name")
  our_d=$(ours "expand/$name")
  awk -v n="$name" -v t="$total" -v c="$compressed" -v g="$gz_size" -v cu="$c_us" -v du="$d_us" \
      -v oc="$our_c" -v od="$our_d" -v p="$pieces" 'BEGIN {
    gc = t / cu; gd = t / du;
    printf "%-11s %8d %5.3f %5.3f | %13.1f %10.1f %5.2f | %13.1f %10.1f %5.2f\n",
      n, t, c / t, g / t, oc, gc, oc / gc, od, gd, od / gd
  }'
done <"$tmp/sets"
echo "size columns: compressed/uncompressed (lzhuf: each piece its own stream; gzip: the joined pieces)"
echo "ratio columns: lzhuf MB/s over gzip MB/s; gzip timed once over the joined pieces, best of 7"
