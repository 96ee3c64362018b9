#!/usr/bin/env bash
# Proves the bash completion of zor2file, lzhuf and zorinfo: for each
# command line, with the cursor at its last word, the candidates offered.
# zorinfo's BASE is completed to base stems (files ending in .ZID or .zid,
# without the extension) and directories, blanks and all.
#
# Usage: completion_test.sh COMPLETION_SCRIPT
set -uo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p bbs.old "my dir" empty
touch GENERAL.ZID GENERAL.ZHD GENERAL.ZDT bbs.old/OLD.zid "my dir/A B.ZID" notes.txt other.zidx SYSOP.PTR
mkdir fake.ZID  # a directory, not a base

# shellcheck source=/dev/null
source "$script"
complete -p zor2file lzhuf zorinfo >/dev/null || { echo "FAIL: completions not registered"; exit 1; }

failures=0
# expect FUNCTION 'WORD...' 'CANDIDATES': the words of the command line
# (the last one being completed, may be empty) and the sorted candidates,
# separated by |.
expect() {
  local fn=$1 line=$2 want=$3 got
  eval "COMP_WORDS=($line)"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$fn" 2>/dev/null
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd '|' -)
  if [ "$got" != "$want" ]; then
    echo "FAIL: $line"
    echo "  want: $want"
    echo "  got:  $got"
    failures=$((failures + 1))
  fi
}

expect _zor2file "zor2file ''" "GENERAL.ZDT|GENERAL.ZHD|GENERAL.ZID|SYSOP.PTR|bbs.old|empty|fake.ZID|my dir|notes.txt|other.zidx"
expect _zor2file "zor2file -" "--help|--skip|--version|-h"
expect _zor2file "zor2file -h" "-h"
expect _zor2file "zor2file --v" "--version"
expect _zor2file "zor2file --s" "--skip"
expect _zor2file "zor2file x.ctl ''" ""
expect _zor2file "zor2file --skip ''" ""
expect _zor2file "zor2file --skip 7 ''" "GENERAL.ZDT|GENERAL.ZHD|GENERAL.ZID|SYSOP.PTR|bbs.old|empty|fake.ZID|my dir|notes.txt|other.zidx"
expect _zor2file "zor2file --skip 7 -" "--force"
expect _zor2file "zor2file --skip 7 --force n" "notes.txt"
expect _zor2file "zor2file --skip 7 --force -" ""
expect _zor2file "zor2file --skip 7 x.ctl ''" ""
expect _zor2file "zor2file --skip 7 --force x.ctl ''" ""

expect _zor2file_lzhuf "lzhuf ''" "--help|--version|-h|compress|expand"
expect _zor2file_lzhuf "lzhuf c" "compress"
expect _zor2file_lzhuf "lzhuf expand n" "notes.txt"
expect _zor2file_lzhuf "lzhuf compress notes.txt o" "other.zidx"
expect _zor2file_lzhuf "lzhuf compress a b ''" ""
expect _zor2file_lzhuf "lzhuf --help ''" ""
expect _zor2file_lzhuf "lzhuf -h ''" ""

expect _zor2file_zorinfo "zorinfo ''" "--help|--version|-h|check|list|show|status"
expect _zor2file_zorinfo "zorinfo s" "show|status"
expect _zor2file_zorinfo "zorinfo status n" "notes.txt"
expect _zor2file_zorinfo "zorinfo status notes.txt -" "--|--help|--json|--prom|--version|-h"
expect _zor2file_zorinfo "zorinfo status notes.txt ''" ""
expect _zor2file_zorinfo "zorinfo list --ctl n" "notes.txt"
expect _zor2file_zorinfo "zorinfo list ''" "GENERAL|bbs.old|empty|fake.ZID|my dir"
expect _zor2file_zorinfo "zorinfo check G" "GENERAL"
expect _zor2file_zorinfo "zorinfo show bbs.old/" "bbs.old/OLD"
expect _zor2file_zorinfo "zorinfo check my" "my dir"
expect _zor2file_zorinfo "zorinfo check 'my dir/'" "my dir/A B"
expect _zor2file_zorinfo "zorinfo check e" "empty"
expect _zor2file_zorinfo "zorinfo check empty/" ""
expect _zor2file_zorinfo "zorinfo list GENERAL ''" ""
expect _zor2file_zorinfo "zorinfo list GENERAL -" "--|--ctl|--for|--help|--json|--ptr|--utf8|--version|-h"
expect _zor2file_zorinfo "zorinfo show GENERAL -" "--|--help|--utf8|--version|-h"
expect _zor2file_zorinfo "zorinfo check -" "--|--help|--json|--version|-h"
expect _zor2file_zorinfo "zorinfo list --for SYSOP ''" "GENERAL|bbs.old|empty|fake.ZID|my dir"
expect _zor2file_zorinfo "zorinfo list --utf8 G" "GENERAL"
expect _zor2file_zorinfo "zorinfo list GENERAL --for ''" ""
expect _zor2file_zorinfo "zorinfo list GENERAL --for SYSOP --ptr S" "SYSOP.PTR"
expect _zor2file_zorinfo "zorinfo show GENERAL ''" ""
expect _zor2file_zorinfo "zorinfo list -- ''" "GENERAL|bbs.old|empty|fake.ZID|my dir"
expect _zor2file_zorinfo "zorinfo list -- -" ""
expect _zor2file_zorinfo "zorinfo list -- GENERAL ''" ""
expect _zor2file_zorinfo "zorinfo lsit ''" ""

if [ "$failures" -ne 0 ]; then
  echo "$failures completion cases failed"
  exit 1
fi
