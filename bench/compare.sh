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
# Then the export's figures (bench/export_bench, both builds in turn within
# each round) and the summary: each row of the table a speed change is judged
# by, side by side for the two builds, every ratio taken within its round and
# the median of 7 interleaved rounds given, with the machine's load:
#   the board's base and the short messages   x the bare I/O floor (tmpfs, disk)
#   the idle runs at 1,000,000 and 100,000    x cat of the index
#   lzhuf expand / compress of 1 MiB of text  x gzip -d / gzip -6
#   expansion of 2 KB streams in process      ns a byte
#   process start, zor2file --version         ms (beside /bin/true)
# ZOR_COMPARE_EXPORT=0 leaves the export out.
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

start_load=$(cut -d' ' -f1-3 /proc/loadavg)
builds=("$build")
labels=("after")
[ -n "$before" ] && builds=("$before" "$build") && labels=("before" "after")
[ -z "$before" ] && labels=("lzhuf")
clis=()
for b in "${builds[@]}"; do clis+=("$(prepare "$b")"); done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"${builds[0]}/bin/lzhuf_bench" --dump-corpus="$tmp" >"$tmp/sets"
# The text every machine measures: synthetic_text of seed 22.
TEXT_SHA256=06cc75e7404eb7bdb8d523acbea322935f40e97f6c494379871ca2d88d0be588
text_sha=$(sha256sum "$tmp/text_1M.bin" | cut -d' ' -f1)
[ "$text_sha" = "$TEXT_SHA256" ] || echo "warning: the text corpus is not the one the figures were taken on ($text_sha)"

ROUNDS=3
for ((r = 0; r < ROUNDS; ++r)); do
  for i in "${!builds[@]}"; do
    # (The csv writer stops at a benchmark whose counters the others lack,
    # the model's update alone; every row before it is kept.)
    { "${builds[$i]}/bin/lzhuf_bench" --benchmark_format=csv --benchmark_min_time=0.3 2>/dev/null || true; } |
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

# ---- the summary ----------------------------------------------------------

# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The codec's rows: per round, each build's lzhuf against gzip on the 1 MiB
# text, the commands taking turns; the median of the rounds' ratios.
file="$tmp/text_1M.bin"
gzip -6 -c "$file" >"$file.gz"
"${clis[0]}" compress "$file" "$file.lz"
for ((r = 0; r < 7; ++r)); do
  cmds=("gzip -6 -c '$file'" "gzip -d -c '$file.gz'")
  for c in "${clis[@]}"; do cmds+=("'$c' compress '$file' -" "'$c' expand '$file.lz' -"); done
  declare -a took=()
  for k in "${!cmds[@]}"; do
    start=$(now_us)
    eval "${cmds[$k]}" >/dev/null
    took[$k]=$(($(now_us) - start))
  done
  for i in "${!builds[@]}"; do
    awk -v a="${took[$((2 + 2 * i))]}" -v b="${took[0]}" 'BEGIN { print a / b }' >>"$tmp/compress$i"
    awk -v a="${took[$((3 + 2 * i))]}" -v b="${took[1]}" 'BEGIN { print a / b }' >>"$tmp/expand$i"
  done
done

# The export's rows.
export_out="$tmp/export.txt"
if [ "${ZOR_COMPARE_EXPORT:-1}" != 0 ]; then
  bins=()
  for b in "${builds[@]}"; do
    cmake --build "$b" --target export_bench zor2file -j"$(nproc)" >/dev/null
    bins+=("$b/bin/zor2file")
  done
  echo
  echo "export (bench/export_bench, binaries: ${labels[*]}):"
  "$build/bin/export_bench" --rounds=7 "${bins[@]}" | tee "$export_out"
fi

# The export_bench figure of a shape on a file system: column 0 ms, 1 ratio
# of binary k.
export_fig() {
  awk -v s="$1" -v fs="$2" -v k="$3" -v c="$4" -F'|' '
    { split($1, h, " ") }
    h[1] == s && (fs == "-" || h[2] == fs) { split($(k + 2), f, " "); v = f[c + 1]; sub(/x$/, "", v); print v; exit }
  ' "$export_out" 2>/dev/null
}

echo
echo "summary (median of 7 interleaved rounds of per-round ratios; load at the start $start_load, now $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '%-52s' "work (floor)"
for l in "${labels[@]}"; do printf ' | %14s' "$l"; done
echo
row() {  # title, then one value per build
  local title=$1
  shift
  printf '%-52s' "$title"
  for v in "$@"; do printf ' | %14s' "${v:--}"; done
  echo
}
if [ -s "$export_out" ]; then
  for fs in tmpfs $(awk -F'|' '{ split($1, h, " ") } h[1] == "board" && h[2] != "tmpfs" { print h[2] }' "$export_out"); do
    for shape in board short; do
      vals=()
      for i in "${!builds[@]}"; do vals+=("$(export_fig "$shape" "$fs" "$i" 1)x"); done
      title="export, $shape base, $fs (x bare I/O)"
      row "$title" "${vals[@]}"
    done
  done
  for fs in tmpfs $(awk -F'|' '{ split($1, h, " ") } h[1] == "idle-1M" && h[2] != "tmpfs" { print h[2] }' "$export_out"); do
    for shape in idle-1M idle-100k; do
      vals=()
      for i in "${!builds[@]}"; do vals+=("$(export_fig "$shape" "$fs" "$i" 0) ms $(export_fig "$shape" "$fs" "$i" 1)x"); done
      row "idle run, ${shape#idle-} records, $fs (x cat)" "${vals[@]}"
    done
  done
fi
vals=()
for i in "${!builds[@]}"; do vals+=("$(median <"$tmp/expand$i" | awk '{ printf "%.2fx", $1 }')"); done
row "lzhuf expand, 1 MiB of text (x gzip -d)" "${vals[@]}"
vals=()
for i in "${!builds[@]}"; do
  vals+=("$(awk -F, '$1 == "\"expand/text_2K\"" { print 1e9 / $6 }' "$tmp/bench$i.csv" | median | awk '{ printf "%.1f ns/B", $1 }')")
done
row "expansion of 2 KB streams, in process" "${vals[@]}"
vals=()
for i in "${!builds[@]}"; do vals+=("$(median <"$tmp/compress$i" | awk '{ printf "%.2fx", $1 }')"); done
row "lzhuf compress, 1 MiB of text (x gzip -6)" "${vals[@]}"
if [ -s "$export_out" ]; then
  vals=()
  for i in "${!builds[@]}"; do vals+=("$(export_fig start - "$i" 0) ms"); done
  true_ms=$(awk -F'|' '{ split($1, h, " ") } h[1] == "start" { print h[3]; exit }' "$export_out")
  row "process start, zor2file --version (true: $true_ms ms)" "${vals[@]}"
fi
