#!/usr/bin/env bash
# Runs the test suite once more, every program that the end-to-end tests
# start (zor2file, lzhuf, zorinfo) under valgrind memcheck: an uninitialised
# byte reaching a write or a branch, an invalid read or write, or a definite
# leak makes valgrind exit 99 and the test that ran the program fail. Then
# replays the committed fuzz inputs under memcheck too, which sees the
# uninitialised reads that the fuzzers' sanitizers do not.
#
# It uses build/, the README's test build (RelWithDebInfo): after
# scripts/test.sh, as in .ci/run, nothing is compiled again.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh valgrind
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
memcheck="valgrind -q --error-exitcode=99 --track-origins=yes --leak-check=full --errors-for-leak-kinds=definite"
ZOR_TEST_WRAPPER="$memcheck" ctest --test-dir build -j"$(nproc)" --output-on-failure
for t in expand roundtrip export zorinfo export_recover; do
  $memcheck "build/bin/fuzz_replay_$t" "fuzz/corpus/$t" "fuzz/regressions/$t" 2>"build/replay-$t.log" ||
    { tail -n 40 "build/replay-$t.log" >&2; exit 1; }
done
