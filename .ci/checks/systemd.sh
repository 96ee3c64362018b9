#!/usr/bin/env bash
# The package and the README's recipe under a real systemd: a minimal
# Debian 12 root made with debootstrap (from the apt sources this machine
# uses), booted with systemd-nspawn, in which
#   1. the package built by scripts/build-deb.sh is installed by the
#      README's own install line (the README's build block is the one step
#      replaced: the package is copied in);
#   2. the sh blocks under the README's "Quick start" heading run verbatim,
#      for a base owned by the user board (mode 0644) and a user sysop who
#      is not in its group, the output under the sysop's home;
#   3. the output and pointer bytes are those of a run by hand, and the
#      timer is listed;
#   4. the sh blocks under "Running it on a schedule" run verbatim, a
#      message is appended to the base's index as the board does it, and
#      the path unit exports it (polled for at most 30 s); the service's
#      timeout, start limit and log level are as written, and a run that
#      fails leaves its message in the journal at priority err;
#   5. the package is removed with the timer and the path unit enabled
#      and one instance failed: no zor2file@ unit is left listed or
#      firing; purge keeps the state directory and says so;
#   6. the container is powered off and everything removed.
#
# The host's PID 1 need not be systemd: nspawn runs with --register=no and
# --keep-unit, from a cgroup of its own made under each cgroup hierarchy
# the host mounts (removed afterwards), and it is the container's own
# nspawn binary, run through the container's dynamic loader and libraries,
# so the host's systemd packages are left as they are. Commands run inside
# through nsenter into the container's init.
#
# Everything lives under build-systemd/ in the project: a root left by a
# killed run is removed at the start, and the root is deleted (rm -rf
# --one-file-system) only after checking that nothing is mounted under it.
# Skips, with one line why, only when not run as root or when the kernel
# refuses namespaces or cgroups; a failed debootstrap or boot fails it.
set -euo pipefail
cd "$(dirname "$0")/../.."
project=$PWD

fail() { echo "systemd: $*"; exit 1; }
skip() { echo "systemd: skipped: $*"; exit 0; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, namespaces, cgroups)"
unshare --mount --pid --fork --uts --ipc --net true 2>/dev/null || skip "the kernel refuses namespaces here"

work=$project/build-systemd
root=$work/root
# Named after this script's pid: two checks may run side by side.
machine=zor2file-check-$$
cgroup_name=zor2file-check-$$
log=$work/nspawn.log
nspawn_pid=
init_pid=
cgroups_made=()
# nspawn makes /run/systemd/nspawn/{locks,propagate}: removed afterwards
# when empty, and /run/systemd too when this run made it.
run_systemd_made=no
[ -d /run/systemd ] || run_systemd_made=yes

# Mount points at or below a directory, deepest first.
mounts_under() {
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# Processes whose root directory is the container's: compared by device
# and inode, since a process in the container's mount namespace sees its
# root as /.
processes_in_root() {
  [ -d "$root" ] || return 0
  local p want
  want=$(stat -c %d:%i "$root")
  for p in /proc/[0-9]*; do
    [ "$(stat -L -c %d:%i "$p/root/" 2>/dev/null)" = "$want" ] && echo "${p#/proc/}"
  done
  return 0
}

remove_root() {
  [ -e "$root" ] || return 0
  local m
  [ -z "$(processes_in_root)" ] || fail "processes still run in $root: $(processes_in_root | tr '\n' ' ')"
  for m in $(mounts_under "$root"); do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  [ -z "$(mounts_under "$root")" ] || fail "still mounted under $root: $(mounts_under "$root" | tr '\n' ' ')"
  rm -rf --one-file-system "$root"
}

remove_cgroups() {
  local dir
  for dir in "${cgroups_made[@]}"; do
    [ -d "$dir" ] || continue
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ ! -d "$dir" ] || echo "systemd: cgroup $dir could not be removed"
  done
  cgroups_made=()
}

cleanup() {
  local status=$?
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$init_pid" ] && timeout 20 nsenter -t "$init_pid" -a systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 40); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    # Killing the container's init ends every process of its PID namespace;
    # nspawn then exits.
    [ -n "$init_pid" ] && kill -KILL "$init_pid" 2>/dev/null || true
    for _ in $(seq 20); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  for _ in $(seq 20); do [ -z "$(processes_in_root)" ] && break; sleep 0.5; done
  remove_cgroups
  rm -rf "/run/systemd/nspawn/propagate/$machine"
  rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
  [ "$run_systemd_made" = no ] || rmdir /run/systemd 2>/dev/null || true
  remove_root
  exit "$status"
}
trap cleanup EXIT
trap 'echo "systemd: line $LINENO failed: $BASH_COMMAND"' ERR

# Each cgroup hierarchy the host mounts, with this process's place in it:
# "MOUNT_POINT PATH_BELOW_IT" per line.
cgroup_places() {
  awk '
    FNR == NR { split($0, f, ":"); place[f[2]] = f[3]; next }   # /proc/self/cgroup
    {
      for (i = 7; $i != "-"; i++) {}
      type = $(i + 1); opts = $(i + 3); mroot = $4; mnt = $5
      if (type == "cgroup2") key = ""
      else if (type == "cgroup") {
        key = ""; n = split(opts, o, ",")
        for (j = 1; j <= n; j++) if (o[j] != "rw" && o[j] != "ro" && o[j] !~ /^(xattr|release_agent=|clone_children|noprefix)/) key = key (key == "" ? "" : ",") o[j]
      } else next
      if (!(key in place)) next
      path = place[key]
      if (mroot != "/" && index(path, mroot) == 1) path = substr(path, length(mroot) + 1)
      print mnt, path
    }' /proc/self/cgroup /proc/self/mountinfo
}

# A cgroup of its own under each hierarchy, for the boot: made here, joined
# by the shell that then runs nspawn.
make_cgroups() {
  local mnt path dir
  while read -r mnt path; do
    dir=${mnt}${path%/}/$cgroup_name
    [ -d "$dir" ] && { find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true; }
    mkdir "$dir" 2>/dev/null || return 1
    cgroups_made+=("$dir")
    if [ -e "$dir/cpuset.cpus" ] && [ -z "$(cat "$dir/cpuset.cpus")" ]; then
      cat "$(dirname "$dir")/cpuset.cpus" >"$dir/cpuset.cpus"
      cat "$(dirname "$dir")/cpuset.mems" >"$dir/cpuset.mems"
    fi
  done < <(cgroup_places)
  [ ${#cgroups_made[@]} -gt 0 ]
}

# A command inside the booted container, with a plain environment.
inside() {
  nsenter -t "$init_pid" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    sh -c 'cd /root && "$@"' sh "$@"
}

# The sh blocks under a "## HEADING" of README.md, each into DIR/N.sh.
extract_blocks() {
  local heading=$1 dir=$2
  mkdir -p "$dir"
  awk -v want="## $heading" -v dir="$dir" '
    /^## / && !code { section = ($0 == want); next }
    section && !code && /^ *```sh *$/ { code = 1; match($0, /^ */); indent = RLENGTH; n++; next }
    code && /^ *``` *$/ { code = 0; close(file); next }
    code { file = dir "/" n ".sh"; print substr($0, indent + 1) > file }
  ' README.md
}

step_start=$SECONDS
step() { echo "systemd: $1 ($((SECONDS - step_start)) s)"; step_start=$SECONDS; }

# --- 0. What the check needs on the host --------------------------------
# A killed run leaves its container running: its processes are ended (the
# container's init first, which takes the rest with it), then its root goes.
if [ -d "$root" ] && [ -n "$(processes_in_root)" ]; then
  echo "systemd: ending the container a killed run left"
  for _ in $(seq 20); do
    leftover=$(processes_in_root)
    [ -n "$leftover" ] || break
    # shellcheck disable=SC2086
    kill -KILL $leftover 2>/dev/null || true
    sleep 0.5
  done
fi
remove_root
mkdir -p "$work"
make_cgroups || skip "the kernel refuses cgroups of our own here"
remove_cgroups
bash scripts/install-deps.sh debootstrap dpkg-dev file >/dev/null
deb=$(bash scripts/build-deb.sh "$work/deb" 2>"$work/build.log") || { cat "$work/build.log"; fail "scripts/build-deb.sh failed"; }
step "package built: $(basename "$deb")"

# The recipe, as the README gives it.
rm -rf "$work/blocks"
extract_blocks "Quick start" "$work/blocks/quick"
extract_blocks "Running it on a schedule" "$work/blocks/schedule"
quick_blocks=$(ls "$work/blocks/quick" 2>/dev/null | sort -n)
schedule_blocks=$(ls "$work/blocks/schedule" 2>/dev/null | sort -n)
[ -n "$quick_blocks" ] && [ -n "$schedule_blocks" ] || fail "no sh blocks under the README's headings"
build_blocks=$(grep -l 'scripts/build-deb.sh' "$work"/blocks/quick/*.sh | wc -l)
[ "$build_blocks" -eq 1 ] || fail "the quick start should have one build block, has $build_blocks"

# --- 1. A minimal Debian 12 root ----------------------------------------
# The mirror: the first one this machine's apt sources name for bookworm.
mirror=$(awk '
  /^[ \t]*$/ { uri = "" }
  /^URIs:/ { uri = $2 }
  /^Suites:/ && uri != "" { for (i = 2; i <= NF; i++) if ($i == "bookworm") { print uri; exit } }
  $1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /^\[/ || $i ~ /\]$/) i++;
                if ($(i + 1) == "bookworm") { print $i; exit } }
' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || fail "no bookworm source in /etc/apt/sources.list*"
# In a mount namespace of its own, so that a killed debootstrap leaves no
# /proc or /sys mounted under the root.
unshare --mount --propagation private debootstrap --variant=minbase \
  --include=systemd,systemd-sysv,systemd-container,dbus,libpam-systemd,sudo \
  bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log"; fail "debootstrap failed"; }
step "debootstrap from $mirror"

# The board's base, owned by the user board, mode 0644, its index holding
# the first three records (messages 1 to 3); the user sysop, not in board's
# group, with a home of its own. The fourth and fifth index records are
# kept aside, to be appended later as the board appends.
chroot "$root" useradd --system --user-group --home-dir /srv/bbs --no-create-home board
chroot "$root" useradd --create-home --user-group --shell /bin/sh sysop
mkdir -p "$root/srv/bbs"
head -c 60 examples/base/GENERAL.ZID >"$root/srv/bbs/GENERAL.ZID"
cp examples/base/GENERAL.ZHD examples/base/GENERAL.ZDT "$root/srv/bbs/"
tail -c +61 examples/base/GENERAL.ZID | head -c 20 >"$root/var/tmp/record4"
tail -c +81 examples/base/GENERAL.ZID | head -c 20 >"$root/var/tmp/record5"
chroot "$root" chown -R board:board /srv/bbs
chmod 0755 "$root/srv/bbs"
chmod 0644 "$root"/srv/bbs/GENERAL.*
echo "127.0.1.1 $machine" >>"$root/etc/hosts"
mkdir -p "$root/root/build-deb" "$root/root/recipe"
cp "$deb" "$root/root/build-deb/"
for b in $quick_blocks; do
  grep -q 'scripts/build-deb.sh' "$work/blocks/quick/$b" || cp "$work/blocks/quick/$b" "$root/root/recipe/quick-$b"
done
for b in $schedule_blocks; do cp "$work/blocks/schedule/$b" "$root/root/recipe/schedule-$b"; done

# What a run by hand gives, with the package's own zor2file: the bytes the
# service must leave, after three records and after four.
expect=$work/expect
rm -rf "$expect"
mkdir -p "$expect/unpacked" "$expect/three" "$expect/four"
dpkg-deb -x "$deb" "$expect/unpacked"
head -c 60 examples/base/GENERAL.ZID >"$expect/three/GENERAL.ZID"
head -c 80 examples/base/GENERAL.ZID >"$expect/four/GENERAL.ZID"
for d in three four; do
  cp examples/base/GENERAL.ZHD examples/base/GENERAL.ZDT "$expect/$d/"
  printf 'GENERAL.ZID\nSYSOP\nsysop.txt\n' >"$expect/$d/export.ctl"
  (cd "$expect/$d" && "$expect/unpacked/usr/bin/zor2file" export.ctl) || fail "the run by hand failed"
done
[ "$(od -An -tx1 "$expect/four/SYSOP.PTR" | tr -s ' ')" = " 04 00 00 00 04 00 00 00 fd 00" ] ||
  fail "the run by hand left the pointer $(od -An -tx1 "$expect/four/SYSOP.PTR")"
step "root prepared"

# --- 2. Boot --------------------------------------------------------------
lib=$root/usr/lib/x86_64-linux-gnu
loader=
for candidate in "$root"/lib64/ld-linux-*.so.* "$root"/lib/ld-linux*.so.*; do
  [ -e "$candidate" ] && { loader=$candidate; break; }
done
[ -n "$loader" ] || fail "no dynamic loader in $root"
make_cgroups || fail "cannot make the boot's cgroups"
(
  for dir in "${cgroups_made[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
  exec "$loader" --library-path "$lib/systemd:$lib:$root/lib/x86_64-linux-gnu" \
    "$root/usr/bin/systemd-nspawn" --quiet -D "$root" -M "$machine" -b --register=no --keep-unit \
    --console=pipe
) </dev/null >"$log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  init_pid=$(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null | awk '{print $1}')
  [ -n "$init_pid" ] && [ "$(cat "/proc/$init_pid/comm" 2>/dev/null)" = systemd ] && break
  init_pid=
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$init_pid" ] || { cat "$log"; fail "the container did not start systemd"; }
# Until its manager listens, systemctl cannot connect; then --wait waits
# for the boot to end. 60 s in all.
deadline=$((SECONDS + 60))
while :; do
  state=$(timeout $((deadline - SECONDS)) nsenter -t "$init_pid" -a systemctl is-system-running --wait 2>&1) || true
  [[ $state == *"Failed to connect"* ]] && [ $SECONDS -lt $deadline ] || break
  sleep 0.2
done
case "$state" in
  running | degraded) ;;
  *) cat "$log"; fail "the container's systemd is '$state' after 60 s" ;;
esac
step "booted: $state"

# --- 3. The quick start ---------------------------------------------------
for b in "$root"/root/recipe/quick-*.sh; do
  out=$(inside sh -e "/root/recipe/$(basename "$b")" 2>&1) || { echo "$out"; fail "quick start block $(basename "$b") failed:"$'\n'"$(cat "$b")"; }
done
out_file=$root/home/sysop/mail/sysop.txt
ptr_file=$root/var/lib/zor2file/SYSOP.PTR
cmp -s "$out_file" "$expect/three/sysop.txt" || fail "after the quick start the output is not what a run by hand writes"
cmp -s "$ptr_file" "$expect/three/SYSOP.PTR" || fail "after the quick start the pointer is $(od -An -tx1 "$ptr_file")"
[ "$(inside stat -c %U /home/sysop/mail/sysop.txt)" = sysop ] || fail "the output does not belong to sysop"
inside systemctl list-timers --all --no-legend 'zor2file@*' | grep -q 'zor2file@sysop.timer' ||
  fail "the timer is not listed"
step "quick start: output and pointer as by hand, timer listed"

# --- 4. The schedule recipe, and the path unit at work --------------------
for b in "$root"/root/recipe/schedule-*.sh; do
  out=$(inside sh -e "/root/recipe/$(basename "$b")" 2>&1) || { echo "$out"; fail "schedule block $(basename "$b") failed:"$'\n'"$(cat "$b")"; }
done
[ "$(inside systemctl is-active zor2file@sysop.path)" = active ] || fail "the path unit is not active"
inside runuser -u board -- sh -c 'cat /var/tmp/record4 >>/srv/bbs/GENERAL.ZID'
exported=no
for _ in $(seq 60); do
  if cmp -s "$ptr_file" "$expect/four/SYSOP.PTR" && cmp -s "$out_file" "$expect/four/sysop.txt"; then
    exported=yes
    break
  fi
  sleep 0.5
done
[ "$exported" = yes ] || fail "30 s after the append the path unit had not exported it (pointer $(od -An -tx1 "$ptr_file"))"
step "path unit exported the appended message"

# The units' settings as systemd took them; a run that fails says why in
# the journal at priority err, and its unit is left failed, as the remove
# below must cope with.
for setting in TimeoutStartUSec=30min StartLimitIntervalUSec=0 SyslogLevel=3; do
  got=$(inside systemctl show -p "${setting%%=*}" zor2file@sysop.service)
  [ "$got" = "$setting" ] || fail "zor2file@sysop.service has $got, not $setting"
done
inside systemctl start zor2file@nobody.service >/dev/null 2>&1 && fail "a run without a control file did not fail"
logged=no
for _ in $(seq 20); do
  if inside journalctl -p err -o cat -u zor2file@nobody.service |
    grep -qx 'Error opening control file /var/lib/zor2file/nobody.ctl'; then
    logged=yes
    break
  fi
  sleep 0.5
done
[ "$logged" = yes ] || fail "the failed run's message is not in the journal at priority err"
step "settings as written; a failed run's message logged at priority err"

# --- 5. Remove the package with both units enabled ------------------------
out=$(inside apt-get remove -y zor2file 2>&1) || { echo "$out"; fail "apt-get remove failed"; }
units=$(inside systemctl list-units --all --plain --no-legend 'zor2file@*')
[ -z "$units" ] || fail "left listed after remove:"$'\n'"$units"
timers=$(inside systemctl list-timers --all --no-legend)
[[ $timers != *zor2file* ]] || fail "a timer left after remove:"$'\n'"$timers"
links=$(inside sh -c 'ls -d /etc/systemd/system/*.wants/zor2file@* 2>/dev/null || true')
[ -z "$links" ] || fail "links left after remove: $links"
inside runuser -u board -- sh -c 'cat /var/tmp/record5 >>/srv/bbs/GENERAL.ZID'
sleep 2
units=$(inside systemctl list-units --all --plain --no-legend 'zor2file@*')
[ -z "$units" ] || fail "fired after remove:"$'\n'"$units"
cmp -s "$ptr_file" "$expect/four/SYSOP.PTR" || fail "the pointer moved after remove"
out=$(inside apt-get purge -y zor2file 2>&1) || { echo "$out"; fail "apt-get purge failed"; }
[[ $out == *"zor2file: /var/lib/zor2file is kept"* ]] || fail "purge did not say that it keeps /var/lib/zor2file:"$'\n'"$out"
[ -f "$ptr_file" ] || fail "purge removed the pointer"
step "removed: nothing listed or firing; purge kept /var/lib/zor2file"

# --- 6. Power off ---------------------------------------------------------
inside systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$nspawn_pid" 2>/dev/null && fail "the container did not power off within 30 s"
wait "$nspawn_pid" || true
nspawn_pid=
step "powered off"
echo "systemd: ok"
