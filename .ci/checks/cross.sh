#!/usr/bin/env bash
# The whole suite built for s390x (big-endian), armhf (32-bit ARM) and arm64
# with Debian's cross compilers, run under qemu-user; then the example
# export, `zorinfo list` and lzhuf's streams compared byte for byte with
# the native build's.
#
# GoogleTest is built for each target from the sources Debian ships in
# /usr/src/googletest. The emulator is the toolchain's
# CMAKE_CROSSCOMPILING_EMULATOR, and it is also registered with binfmt_misc
# so that the programs the tests start run emulated too. A registration is
# global to the kernel: ours are named zor-qemu-<arch>-<this script's pid>
# (so that two checks may run side by side), the EXIT trap removes them (and
# unmounts binfmt_misc only when this script mounted it), and those of a
# check killed before its trap ran are removed by the next. A registration
# the kernel refuses fails the check.
#
# What runs emulated, and why. The emulated suites are there for what
# differs between machines: byte order, word size, 32-bit file offsets,
# alignment. Every test runs, with ZOR_TEST_EMULATED=1, which changes two
# things (tests/support/workers.h):
#   - No test forks a child while it runs more than one thread: qemu-user
#     can hand the child one of its own locks held by another thread, and
#     the child sleeps on it for ever (seen as a real-rotator test hung in
#     a futex). The sweeps that use a pool of worker threads (kill points,
#     power-cut states, random kills) run on one worker in the test's own
#     thread; the real rotator is a child process, not a thread; the
#     process runners refuse to fork from a threaded test, so that a new
#     test breaking the rule fails at once instead of hanging.
#   - The sweeps try a sample of their cases (every 4th to 32nd kill
#     point, state or cut; a tenth of the random kill sequences): what they
#     prove is the commit's protocol and the readers' bounds, the same code
#     on every machine, swept whole natively and under the sanitizers.
# Each test has a timeout sized for it under the emulator (ctest's TIMEOUT,
# tests/CMakeLists.txt and the SLOW lists beside each test program), so that
# a hang fails that one test, named, within minutes.
#
# ZOR_CROSS_ARCHS (default "s390x armhf arm64") picks the targets.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

archs=${ZOR_CROSS_ARCHS:-"s390x armhf arm64"}
declare -A triple=([s390x]=s390x-linux-gnu [armhf]=arm-linux-gnueabihf [arm64]=aarch64-linux-gnu)
declare -A qemu=([s390x]=qemu-s390x [armhf]=qemu-arm [arm64]=qemu-aarch64)
# ELF identification, type (executable or shared object: the mask's 0xfe)
# and machine of each target's programs.
declare -A magic=(
  [s390x]='\x7fELF\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x16'
  [armhf]='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
  [arm64]='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00')
declare -A mask=(
  [s390x]='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
  [armhf]='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  [arm64]='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff')

pkgs=(qemu-user)
for a in $archs; do
  [ -n "${triple[$a]:-}" ] || { echo "cross: unknown target $a"; exit 1; }
  pkgs+=("g++-${triple[$a]}")
done
# Without recommends: qemu-user would bring packages that register the
# emulators with binfmt_misc for the whole machine.
bash scripts/install-deps.sh --no-recommends "${pkgs[@]}"

binfmt=/proc/sys/fs/binfmt_misc
mounted_here=0
registered=()
cleanup() {
  for name in "${registered[@]}"; do
    [ -e "$binfmt/$name" ] && echo -1 >"$binfmt/$name"
  done
  # Another check's registrations keep the mount.
  if [ "$mounted_here" -eq 1 ] && ! compgen -G "$binfmt/zor-qemu-*" >/dev/null; then umount "$binfmt"; fi
}
trap cleanup EXIT
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" || { echo "cross: cannot mount binfmt_misc"; exit 1; }
  mounted_here=1
fi
# Registrations left by a check killed before its trap: their pid is gone.
for entry in "$binfmt"/zor-qemu-*; do
  [ -e "$entry" ] || continue
  pid=${entry##*-}
  if ! [[ $pid =~ ^[0-9]+$ ]] || ! kill -0 "$pid" 2>/dev/null; then echo -1 >"$entry" || true; fi
done

# The native programs the emulated ones are compared with.
native=$root/build-cross/native
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOR_TESTS=OFF -DZOR_BENCH=OFF >/dev/null
cmake --build "$native" -j4 --target zor2file zorinfo lzhuf >/dev/null

# Runs the example export, `zorinfo list` and lzhuf with the programs in
# bin (emulated through binfmt_misc when they are the target's), keeping in
# out what they give: standard output and status, every file the export
# makes, the compressed streams, and the native streams of ref expanded.
# lzhuf's inputs are copied first, so that every build codes the same bytes.
mkdir -p build-cross/inputs
cp README.md man/zor2file.1 examples/base/GENERAL.ZDT src/tool/export.cpp build-cross/inputs/
: >build-cross/inputs/empty
inputs=(build-cross/inputs/{README.md,zor2file.1,GENERAL.ZDT,export.cpp,empty})
compare_run() {
  local bin=$1 out=$2 ref=$3
  rm -rf "$out" && mkdir -p "$out/example"
  cp examples/base/GENERAL.* examples/export.ctl "$out/example/"
  (cd "$out/example" && st=0 && { "$bin/zorinfo" list GENERAL --for SYSOP || st=$?; echo "status $st"; } \
    >../zorinfo-list.txt 2>&1)
  (cd "$out/example" && st=0 && { "$bin/zor2file" export.ctl || st=$?; echo "status $st"; } >../export.txt 2>&1)
  # The journal's record names files by inode and birth time, which differ
  # from one run to the next: compared are its other fields (magic and
  # state, last_msg, the output's length: offsets 0, 29 and 75), then it
  # goes, with the rest compared byte for byte.
  local j=$out/example/SYSOP.PTR-journal
  if [ -f "$j" ]; then
    { wc -c <"$j"; od -An -tx1 -j0 -N8 "$j"; od -An -tx1 -j29 -N4 "$j"; od -An -tx1 -j75 -N8 "$j"; } >"$out/journal-fields.txt"
    rm "$j"
  fi
  local i
  for i in "${!inputs[@]}"; do
    "$bin/lzhuf" compress "${inputs[$i]}" "$out/stream$i.lzh"
    "$bin/lzhuf" expand "$ref/stream$i.lzh" "$out/expanded$i"
  done
}
compare_run "$native/bin" "$native/compare" "$native/compare"
for i in "${!inputs[@]}"; do
  cmp -s "${inputs[$i]}" "$native/compare/expanded$i" || { echo "cross: native lzhuf does not give back ${inputs[$i]}"; exit 1; }
done

status=0
for a in $archs; do
  t=${triple[$a]}
  name=zor-qemu-$a-$$
  [ -e "$binfmt/$name" ] && echo -1 >"$binfmt/$name"
  if ! printf ':%s:M::%s:%s:/usr/bin/%s:F\n' "$name" "${magic[$a]}" "${mask[$a]}" "${qemu[$a]}" \
      >"$binfmt/register" 2>/dev/null || [ ! -e "$binfmt/$name" ]; then
    echo "cross: binfmt_misc refused the registration $name"
    exit 1
  fi
  registered+=("$name")
  export QEMU_LD_PREFIX=/usr/$t
  # qemu-user allocates through GLib's slice allocator, whose lock a child
  # forked while another thread held it never gets back (seen as a test
  # whose fork hangs); plain malloc is safe across fork.
  export G_SLICE=always-malloc

  gtest_build=$root/build-cross/gtest-$a
  gtest_prefix=$root/build-cross/gtest-$a-install
  if [ ! -e "$gtest_prefix/.built" ]; then
    cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$a.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
    cmake --build "$gtest_build" -j4 >/dev/null
    cmake --install "$gtest_build" >/dev/null
    touch "$gtest_prefix/.built"
  fi

  # Optimised as the package is (-O2), without debug information, which
  # costs a third of the compile time.
  build=$root/build-cross/$a
  start=$(date +%s)
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$a.cmake" \
    -DCMAKE_PREFIX_PATH="$gtest_prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DZOR_WERROR=ON -DZOR_BENCH=OFF -DZOR_TEST_TIMEOUTS=ON >/dev/null
  cmake --build "$build" -j4 >/dev/null
  built=$(date +%s)
  echo "== $a: built in $((built - start)) s"
  if ! ZOR_TEST_EMULATED=1 ctest --test-dir "$build" -j4 --output-on-failure >"$build/ctest.log" 2>&1; then
    status=1
  fi
  grep -E 'tests passed|The following tests FAILED' -A 20 "$build/ctest.log" | grep -v '^$' || true
  echo "== $a: suite in $(($(date +%s) - built)) s"

  compare_run "$build/bin" "$build/compare" "$native/compare"
  if ! diff -r "$native/compare" "$build/compare" >"$build/compare.diff"; then
    echo "cross: $a differs from the native build:"
    head -n 20 "$build/compare.diff"
    status=1
  fi
  unset QEMU_LD_PREFIX G_SLICE
done
exit "$status"
