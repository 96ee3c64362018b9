#!/usr/bin/env bash
# The tests that drop to an unprivileged uid, run from a copy of the tree in
# a directory that only root may pass (mode 0700, as root's clone under
# /root is): ReadOnlyBase.UnreadableBaseFileIsNamed,
# ReadOnlyBase.ExportedWhereItCannotBeWritten and
# Reasons.FilesTheUserMayNotRead must each run there and pass, none skipped.
#
# The copy holds the files git tracks or would add, as they stand in the
# working tree, so it is the tree under test, committed or not. Only the
# test program those three are in (and the programs it runs) is built, with
# no benchmarks. Before the tests run, uid 65534 is shown unable to reach
# the copy's own zor2file, so the check cannot pass by a tree that others
# may read. Skips, with one line why, only when not run as root or when
# the kernel refuses a mount namespace (which the second test needs).
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() { echo "private clone: $*"; exit 1; }
skip() { echo "private clone: skipped: $*"; exit 0; }

[ "$(id -u)" -eq 0 ] || skip "needs root (setresuid to another user)"
unshare --mount true 2>/dev/null || skip "the kernel refuses a mount namespace here"
bash scripts/install-deps.sh

private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
chmod 0700 "$private"
tree=$private/zor2file
mkdir "$tree"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$tree"

cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOR_BENCH=OFF >/dev/null
cmake --build "$tree/build" -j"$(nproc)" --target tool_tests >/dev/null
if setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$tree/build/bin/zor2file" 2>/dev/null; then
  fail "uid 65534 can reach $tree/build/bin/zor2file: the directory does not keep it out"
fi

tests=(ReadOnlyBase.UnreadableBaseFileIsNamed ReadOnlyBase.ExportedWhereItCannotBeWritten
       Reasons.FilesTheUserMayNotRead)
filter=$(IFS=:; echo "${tests[*]}")
status=0
out=$(cd "$tree/build" && bin/tool_tests --gtest_filter="$filter" 2>&1) || status=$?
for t in "${tests[@]}"; do
  grep -Eq "^\[       OK \] $t \([0-9]+ ms\)$" <<<"$out" || { echo "$out"; fail "$t did not run and pass"; }
done
if [ "$status" -ne 0 ] || grep -q '^\[  SKIPPED \]' <<<"$out"; then
  echo "$out"
  fail "a test failed or was skipped"
fi
echo "private clone: ${tests[*]} ran and passed under a directory of mode 0700"
