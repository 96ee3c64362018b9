#!/usr/bin/env bash
# Prints the codec's speed beside gzip -6 and gzip -d on the same bytes: each
# set of pieces that lzhuf_bench measures, joined into one file.
#
# Two figures per direction, each as a multiple of gzip's time on the same
# file (below 1 is faster than gzip):
#  - bench: lzhuf_bench's in-process throughput, each piece its own stream;
#  - cli:   the lzhuf command on the joined file, process start to exit, as
#           gzip is timed (the file's single stream; files above 64 KB are
#           one stream longer than the message base holds, which is fine
#           for a speed figure).
# Each timing is the best of several; with a second build directory the
# two builds are run in turn, round by round, so that both see the same
# machine. For steadier figures pin everything to one core:
#   taskset -c 3 bash bench/compare.sh build build-before
#
# Usage: bench/compare.sh [BUILD_DIR [BEFORE_BUILD_DIR]]
#        (default: build, configured if new)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
before=${2:-}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi

# The aligned command where the build has it, else the plain one.
prepare() {
  local dir=$1
  if cmake --build "$dir" --target help | grep lzhuf_bench_cli >/dev/null; then
    cmake --build "$dir" --target lzhuf_bench lzhuf_bench_cli -j"$(nproc)" >/dev/null
    echo "$dir/bin/lzhuf_bench_cli"
  else
    cmake --build "$dir" --target lzhuf_bench lzhuf -j"$(nproc)" >/dev/null
    echo "$dir/bin/lzhuf"
  fi
}

builds=("$build")
labels=("after")
[ -n "$before" ] && builds=("$before" "$build") && labels=("before" "after")
[ -z "$before" ] && labels=("lzhuf")
clis=()
for b in "${builds[@]}"; do clis+=("$(prepare "$b")"); done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"${builds[0]}/bin/lzhuf_bench" --dump-corpus="$tmp" >"$tmp/sets"

ROUNDS=3
for ((r = 0; r < ROUNDS; ++r)); do
  for i in "${!builds[@]}"; do
    "${builds[$i]}/bin/lzhuf_bench" --benchmark_format=csv --benchmark_min_time=0.3 2>/dev/null |
      tail -n +2 >>"$tmp/bench$i.csv"
  done
done

now_us() { echo "${EPOCHREALTIME/./}"; }

# Best wall time in microseconds of each command line, output discarded;
# the commands take turns, seven times each.
best_us() {
  local -a cmd=("$@") best=()
  local k start took
  for _ in 1 2 3 4 5 6 7; do
    for k in "${!cmd[@]}"; do
      start=$(now_us)
      eval "${cmd[$k]}" >/dev/null
      took=$(($(now_us) - start))
      if [ -z "${best[$k]:-}" ] || [ "$took" -lt "${best[$k]}" ]; then best[$k]=$took; fi
    done
  done
  for k in "${!cmd[@]}"; do echo "${best[$k]}"; done
}

# Best MB/s of a benchmark name in build i's csv (bytes_per_second column).
bench_mbs() {
  awk -F, -v name="\"$2\"" '$1 == name && $6 > best { best = $6 } END { printf "%.2f", best / 1e6 }' \
    "$tmp/bench$1.csv"
}

declare -a cmds
echo "cores: $(nproc)"
printf '%-11s %8s %6s %6s | %-9s' set bytes gzip-6 gzip-d ""
for l in "${labels[@]}"; do printf ' | %-27s' "$l (x gzip time)"; done
echo
printf '%-11s %8s %6s %6s | %-9s' "" "" "ms" "ms" "ratio"
for l in "${labels[@]}"; do printf ' | %6s %6s %6s %6s' "c.bnch" "c.cli" "e.bnch" "e.cli"; done
echo
while read -r name pieces total compressed; do
  file="$tmp/$name.bin"
  gzip -6 -c "$file" >"$file.gz"
  gz_size=$(stat -c %s "$file.gz")
  "${clis[0]}" compress "$file" "$file.lz"
  # Slot 0 and 1: gzip; then per build compress and expand.
  cmds=("gzip -6 -c '$file'" "gzip -d -c '$file.gz'")
  for c in "${clis[@]}"; do cmds+=("'$c' compress '$file' -" "'$c' expand '$file.lz' -"); done
  mapfile -t us < <(best_us "${cmds[@]}")
  awk -v n="$name" -v t="$total" -v c="$compressed" -v g="$gz_size" -v gc="${us[0]}" -v gd="${us[1]}" \
    'BEGIN { printf "%-11s %8d %6.2f %6.2f | %4.2f %4.2f", n, t, gc / 1000, gd / 1000, c / t, g / t }'
  for i in "${!builds[@]}"; do
    c_mbs=$(bench_mbs "$i" "compress/$name")
    e_mbs=$(bench_mbs "$i" "expand/$name")
    # Time multiples: bench from throughput (gzip's MB/s over ours), cli
    # from the two wall times.
    awk -v t="$total" -v gc="${us[0]}" -v gd="${us[1]}" -v cm="$c_mbs" -v em="$e_mbs" \
        -v cc="${us[$((2 + 2 * i))]}" -v ce="${us[$((3 + 2 * i))]}" 'BEGIN {
      printf " | %6.2f %6.2f %6.2f %6.2f", (t / gc) / cm, cc / gc, (t / gd) / em, ce / gd
    }'
  done
  echo
done <"$tmp/sets"
echo "ratio columns: compressed/uncompressed, lzhuf (each piece its own stream) then gzip (the joined pieces)"
echo "x gzip columns: lzhuf's time over gzip's on the same bytes (c: compress vs gzip -6, e: expand vs gzip -d);"
echo "  bnch: in-process, best of $ROUNDS rounds; cli: the command, best of 7 like gzip"
