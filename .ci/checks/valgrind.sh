#!/usr/bin/env bash
# Runs the test suite once more, every program that the end-to-end tests
# start (zor2file, lzhuf, zorinfo) under valgrind memcheck: an uninitialised
# byte reaching a write or a branch, an invalid read or write, or a definite
# leak makes valgrind exit 99 and the test that ran the program fail. Then
# replays the committed fuzz inputs under memcheck too, which sees the
# uninitialised reads that the fuzzers' sanitizers do not.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh valgrind
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOR_BENCH=OFF >/dev/null
cmake --build build-valgrind -j"$(nproc)" >/dev/null
memcheck="valgrind -q --error-exitcode=99 --track-origins=yes --leak-check=full --errors-for-leak-kinds=definite"
ZOR_TEST_WRAPPER="$memcheck" ctest --test-dir build-valgrind -j"$(nproc)" --output-on-failure
for t in expand roundtrip export zorinfo export_recover; do
  $memcheck "build-valgrind/bin/fuzz_replay_$t" "fuzz/corpus/$t" "fuzz/regressions/$t" 2>"build-valgrind/replay-$t.log" ||
    { tail -n 40 "build-valgrind/replay-$t.log" >&2; exit 1; }
done
