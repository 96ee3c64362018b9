#!/usr/bin/env bash
# Builds zor2file, zorinfo and lzhuf and runs zor2file on a fresh copy of
# the bundled example message base, twice, printing what each run exported
# and the pointer it left. The copy, with the output, the pointer file and
# its journal, is kept in build/example (made anew by each run of the
# script) for you to look at, and the last line says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zor2file zorinfo lzhuf >/dev/null
root=$PWD
work=$root/build/example
rm -rf "$work"
mkdir "$work"
cp examples/base/GENERAL.* examples/export.ctl "$work"/
cd "$work"

echo "\$ cat export.ctl"
cat export.ctl | tr -d '\r'
echo
echo "\$ zorinfo list GENERAL --for SYSOP    (what an export for SYSOP will do)"
"$root"/build/bin/zorinfo list GENERAL --for SYSOP
echo
echo "\$ zor2file export.ctl; echo \"exit status \$?\""
status=0; "$root"/build/bin/zor2file export.ctl || status=$?
echo "exit status $status"
echo
echo "\$ cat sysop.txt    (CR LF line ends shown as <CR>)"
sed 's/\r$/<CR>/' sysop.txt
echo
echo "\$ od -An -tx1 SYSOP.PTR    (last_msg, last_msg_mirror, ptr_flags)"
od -An -tx1 SYSOP.PTR
echo
echo "\$ zor2file export.ctl; echo \"exit status \$?\"    (again: nothing new to export)"
status=0; "$root"/build/bin/zor2file export.ctl || status=$?
echo "exit status $status"
echo "sysop.txt is still $(wc -c <sysop.txt) bytes"
echo
echo "The files are kept in $work: export.ctl, the base, sysop.txt, SYSOP.PTR"
echo "and SYSOP.PTR-journal (the next run of this script makes them anew)."
