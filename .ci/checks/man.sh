#!/usr/bin/env bash
# The manual pages render without a warning, and `cmake --install` puts the
# three programs where PATH finds them, the pages (compressed) where man
# finds them, the systemd units naming the installed zor2file, and the bash
# completion.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh groff-base man-db

status=0
for page in man/*.1; do
  for render in "groff -man -ww -z" "man --warnings -l"; do
    warnings=$( { $render "$page" >/dev/null; } 2>&1 ) || status=1
    if [ -n "$warnings" ]; then
      echo "$render $page:"; echo "$warnings"
      status=1
    fi
  done
done
[ "$status" -eq 0 ] || { echo "man pages: warnings"; exit 1; }

[ -d build ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zor2file lzhuf zorinfo zor_compressed_docs >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install build --prefix "$tmp" >/dev/null

fail() { echo "install: $*"; exit 1; }
for prog in zor2file lzhuf zorinfo; do
  [ -x "$tmp/bin/$prog" ] || fail "$tmp/bin/$prog missing"
  [ "$(PATH="$tmp/bin:$PATH" command -v "$prog")" = "$tmp/bin/$prog" ] || fail "$prog not found on PATH"
  found=$(MANPATH="$tmp/share/man" man -w "$prog") || fail "man -w $prog found nothing"
  [ "$found" = "$tmp/share/man/man1/$prog.1.gz" ] || fail "man -w $prog gave $found"
  MANPATH="$tmp/share/man" MANWIDTH=80 man "$prog" 2>&1 | grep -q "^NAME" || fail "man $prog does not render"
done
# The units run the zor2file of this prefix; the completion is where
# bash-completion looks for each program's.
grep -qx "ExecStart=$tmp/bin/zor2file /var/lib/zor2file/%i.ctl" "$tmp/lib/systemd/system/zor2file@.service" ||
  fail "zor2file@.service does not run $tmp/bin/zor2file"
for unit in zor2file@.timer zor2file@.path; do
  [ -f "$tmp/lib/systemd/system/$unit" ] || fail "$unit missing"
done
for prog in zor2file lzhuf zorinfo; do
  [ -f "$tmp/share/bash-completion/completions/$prog" ] || fail "no bash completion for $prog"
done
# Each installed program runs: its usage, with the status it documents.
set +e
out=$("$tmp/bin/zor2file"); s=$?
set -e
[ "$s" -eq 1 ] && [ "$out" = $'\nSyntax:  ZOR2FILE ctlfile' ] || fail "zor2file without argument: status $s, '$out'"
"$tmp/bin/lzhuf" --help | grep -q '^usage: lzhuf compress IN OUT' || fail "lzhuf --help"
"$tmp/bin/zorinfo" --help | grep -q '^usage: zorinfo status CTLFILE' || fail "zorinfo --help"
# And they work from there on the example base.
cp examples/base/GENERAL.* examples/export.ctl "$tmp"/
(cd "$tmp" && PATH="$tmp/bin:$PATH" zor2file export.ctl) || fail "zor2file on the example base"
(cd "$tmp" && PATH="$tmp/bin:$PATH" zorinfo check GENERAL >/dev/null) || fail "zorinfo check on the example base"
echo "man pages and install: ok"
