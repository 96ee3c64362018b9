#!/usr/bin/env bash
# Builds the fuzz targets (in build-fuzz: clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every target at once for SECONDS
# (default 60), each starting from its committed corpus (fuzz/corpus/<target>)
# and regression inputs (fuzz/regressions/<target>). Prints executions and
# coverage per target. zorinfo runs under a memory and time limit of its own
# (-rss_limit_mb=256, -timeout=10): a command whose cost follows what a
# message claims, not the base, trips them. Exits 1 when a target found an
# input that breaks it (saved under build-fuzz/work/<target>/artifacts).
#
#   fuzz/run.sh [SECONDS]
#   FUZZ_JOBS=N     processes per target, sharing one corpus (default 1)
#   FUZZ_MERGE=1    afterwards, add the new inputs that reach new coverage
#                   to fuzz/corpus/<target> (libFuzzer -merge=1)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
jobs=${FUZZ_JOBS:-1}
targets=(expand roundtrip export zorinfo export_recover)

bash scripts/install-deps.sh clang-14 libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOR_FUZZ=ON -DZOR_TESTS=OFF -DZOR_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

work=build-fuzz/work
pids=()
for t in "${targets[@]}"; do
  rm -rf "$work/$t"
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  dirs=("$work/$t/corpus")
  for d in fuzz/corpus/$t fuzz/regressions/$t; do
    [ -d "$d" ] && dirs+=("$d")
  done
  # zorinfo's limits; a small quarantine, so that freed blocks that
  # AddressSanitizer keeps do not count against them.
  limits=()
  asan=detect_leaks=1
  if [ "$t" = zorinfo ]; then
    limits=(-rss_limit_mb=256 -timeout=10)
    asan=$asan:quarantine_size_mb=16
  fi
  for j in $(seq 1 "$jobs"); do
    ASAN_OPTIONS=$asan UBSAN_OPTIONS=print_stacktrace=1 \
      "build-fuzz/bin/fuzz_$t" -max_total_time="$secs" -max_len=8192 -print_final_stats=1 "${limits[@]}" \
      -artifact_prefix="$work/$t/artifacts/" "${dirs[@]}" >"$work/$t/log.$j" 2>&1 &
    pids+=($!)
  done
done
failed=0
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done

for t in "${targets[@]}"; do
  execs=0
  for log in "$work/$t"/log.*; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    execs=$((execs + ${n:-0}))
  done
  cov=$(grep -ho 'cov: [0-9]*' "$work/$t"/log.* | awk '{print $2}' | sort -n | tail -1)
  ft=$(grep -ho 'ft: [0-9]*' "$work/$t"/log.* | awk '{print $2}' | sort -n | tail -1)
  inputs=$(find "$work/$t/corpus" -type f | wc -l)
  echo "$t: $execs executions in ${secs}s x $jobs process(es), coverage ${cov:-0} edges, ${ft:-0} features, $inputs new inputs"
  for a in "$work/$t"/artifacts/*; do
    [ -e "$a" ] || continue
    echo "$t: FAILING INPUT $a"
    failed=1
  done
  if [ "${FUZZ_MERGE:-0}" = 1 ]; then
    mkdir -p "fuzz/corpus/$t"
    "build-fuzz/bin/fuzz_$t" -merge=1 -max_len=8192 "fuzz/corpus/$t" "$work/$t/corpus" >"$work/$t/merge.log" 2>&1
    echo "$t: corpus now $(find "fuzz/corpus/$t" -type f | wc -l) inputs"
  fi
done
if [ "$failed" != 0 ]; then
  echo "fuzzing found failures; logs in $work/<target>/log.*" >&2
  exit 1
fi
