#!/usr/bin/env bash
# Runs the test suite once more, every program that the end-to-end tests
# start (zor2file, lzhuf, zorinfo) under valgrind memcheck: an uninitialised
# byte reaching a write or a branch, an invalid read or write, or a definite
# leak makes valgrind exit 99 and the test that ran the program fail.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh valgrind
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOR_BENCH=OFF >/dev/null
cmake --build build-valgrind -j"$(nproc)" >/dev/null
ZOR_TEST_WRAPPER="valgrind -q --error-exitcode=99 --track-origins=yes --leak-check=full --errors-for-leak-kinds=definite" \
  ctest --test-dir build-valgrind -j"$(nproc)" --output-on-failure
