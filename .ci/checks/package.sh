#!/usr/bin/env bash
# The Debian package, built by scripts/build-deb.sh as the README says:
# zor2file_VERSION_ARCH.deb with its dependencies computed; its contents are
# listed with dpkg-deb -c and checked, with its maintainer scripts; it is
# unpacked with dpkg-deb -x into a scratch root, from which each program
# answers --version, zor2file exports the example base and the example
# logrotate configuration rotates that output; lintian, run as
# an unprivileged user (as root it says so), must print nothing at all with
# --pedantic --display-info where lintian can be installed; and
# systemd-analyze verifies the units as unpacked, the path unit with the
# drop-in that names its index.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh dpkg-dev file

fail() { echo "package: $*"; exit 1; }

build=build-package
deb=$(bash scripts/build-deb.sh "$build" 2>"$build.log") || { cat "$build.log"; fail "scripts/build-deb.sh failed"; }
rm -f "$build.log"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
[ "$deb" = "$build/zor2file_${version}_$(dpkg --print-architecture).deb" ] || fail "built $deb"
[ -f "$deb" ] || fail "$deb not built"

# The contents: exactly these files, man pages and changelog compressed.
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
expected=$(sort <<'LIST'
./usr/bin/lzhuf
./usr/bin/zor2file
./usr/bin/zorinfo
./usr/lib/systemd/system/zor2file@.path
./usr/lib/systemd/system/zor2file@.service
./usr/lib/systemd/system/zor2file@.timer
./usr/share/bash-completion/completions/lzhuf
./usr/share/bash-completion/completions/zor2file
./usr/share/bash-completion/completions/zorinfo
./usr/share/doc/zor2file/README.md
./usr/share/doc/zor2file/changelog.gz
./usr/share/doc/zor2file/copyright
./usr/share/doc/zor2file/docs/durability.md
./usr/share/doc/zor2file/docs/hacking.md
./usr/share/doc/zor2file/examples/GENERAL.ZDT
./usr/share/doc/zor2file/examples/GENERAL.ZHD
./usr/share/doc/zor2file/examples/GENERAL.ZID
./usr/share/doc/zor2file/examples/export.ctl
./usr/share/doc/zor2file/examples/logrotate/zor2file.conf
./usr/share/man/man1/lzhuf.1.gz
./usr/share/man/man1/zor2file.1.gz
./usr/share/man/man1/zorinfo.1.gz
LIST
)
[ "$listed" = "$expected" ] || fail "contents differ:"$'\n'"$(diff <(echo "$expected") <(echo "$listed"))"
[ "$(dpkg-deb -f "$deb" Package)" = zor2file ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends not computed: '$depends'"

# The maintainer scripts, executable, each a shell script that runs.
scripts=$(dpkg-deb -I "$deb" | awk '$5 == "*" {print $6}' | sort | tr '\n' ' ')
[ "$scripts" = "postinst postrm prerm " ] || fail "maintainer scripts: '$scripts'"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for page in "$root"/usr/share/man/man1/*.gz "$root"/usr/share/doc/zor2file/changelog.gz; do
  gzip -t "$page" || fail "$page is not gzip"
done
for prog in zor2file lzhuf zorinfo; do
  out=$("$root/usr/bin/$prog" --version) || fail "$prog --version: status $?"
  [ "$out" = "$prog $version"$'\n'"License: MIT" ] || fail "$prog --version printed '$out'"
  if readelf -S "$root/usr/bin/$prog" | grep -Eq ' \.(comment|note|debug_[a-z]+|symtab) '; then
    fail "$prog is not stripped"
  fi
  zcat "$root/usr/share/man/man1/$prog.1.gz" | head -n 1 | grep -q "\"zor2file $version\"" ||
    fail "$prog.1 does not carry version $version"
done
grep -qx "ExecStart=/usr/bin/zor2file /var/lib/zor2file/%i.ctl" "$root/usr/lib/systemd/system/zor2file@.service" ||
  fail "the service does not run /usr/bin/zor2file"
work=$(mktemp -d -p "$root")
cp "$root"/usr/share/doc/zor2file/examples/{export.ctl,GENERAL.*} "$work"/
(cd "$work" && "$root/usr/bin/zor2file" export.ctl) || fail "zor2file on the example base"
[ -s "$work/sysop.txt" ] && [ -s "$work/SYSOP.PTR" ] || fail "the example export wrote nothing"

# The example logrotate configuration, as unpacked: logrotate reads it
# without error in its debug mode (which changes nothing), and, aimed at
# the example's output, rotates it under the flock it is documented with.
conf="$root/usr/share/doc/zor2file/examples/logrotate/zor2file.conf"
logrotate -d -s "$work/logrotate.state" "$conf" >/dev/null 2>&1 || fail "logrotate does not accept $conf"
sed "s|^/home/sysop/mail/sysop.txt {|$work/sysop.txt {|" "$conf" >"$work/logrotate.conf"
exported=$(cat "$work/sysop.txt")
flock "$work/sysop.txt" logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" ||
  fail "the example logrotate configuration did not rotate the example output"
[ "$(cat "$work/sysop.txt.1")" = "$exported" ] && [ ! -s "$work/sysop.txt" ] ||
  fail "the example logrotate configuration did not rename the output and create an empty one"

if bash scripts/install-deps.sh lintian >/dev/null 2>&1 && command -v lintian >/dev/null; then
  lint=$(mktemp -d)
  cp "$deb" "$lint"/
  chown -R nobody "$lint"
  report=$(cd "$lint" && setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$lint" TMPDIR="$lint" \
    lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$lint/$(basename "$deb")" 2>&1) ||
    fail "lintian:"$'\n'"$report"
  rm -rf "$lint"
  [ -z "$report" ] || fail "lintian:"$'\n'"$report"
else
  echo "lintian cannot be installed here: lintian skipped"
fi

# systemd-analyze checks each unit and that ExecStart's program is there to
# run, and the Documentation= page: the units are verified as unpacked, with
# only ExecStart pointing into the scratch root and man looking there.
if ! command -v systemd-analyze >/dev/null; then
  bash scripts/install-deps.sh systemd >/dev/null 2>&1 || true
fi
if command -v systemd-analyze >/dev/null; then
  units=$(mktemp -d -p "$root")
  cp "$root"/usr/lib/systemd/system/zor2file@.* "$units"/
  sed -i "s|^ExecStart=/usr/bin/zor2file |ExecStart=$root/usr/bin/zor2file |" "$units/zor2file@.service"
  # Without a drop-in the path unit is refused: it names no index itself.
  report=$(systemd-analyze verify "$units/zor2file@sysop.path" 2>&1) && fail "the path unit verifies without a path"
  [[ $report == *"lacks path setting"* ]] || fail "the path unit without a drop-in:"$'\n'"$report"
  mkdir "$units/zor2file@sysop.path.d"
  printf '[Path]\nPathChanged=%s\n' "$root/usr/share/doc/zor2file/examples/GENERAL.ZID" \
    >"$units/zor2file@sysop.path.d/override.conf"
  report=$(MANPATH="$root/usr/share/man" systemd-analyze verify \
    "$units/zor2file@sysop.service" "$units/zor2file@sysop.timer" "$units/zor2file@sysop.path" 2>&1) ||
    fail "systemd-analyze verify:"$'\n'"$report"
  [ -z "$report" ] || fail "systemd-analyze verify:"$'\n'"$report"
else
  echo "systemd-analyze cannot be installed here: units not verified"
fi
echo "package $(basename "$deb"): ok"
