#!/usr/bin/env bash
# Builds the Debian package zor2file_VERSION_ARCH.deb the way Debian builds
# its own: the compiler and linker flags of dpkg-buildflags with every
# hardening feature (DEB_BUILD_MAINT_OPTIONS=hardening=+all), CPPFLAGS
# added to CXXFLAGS (CMake reads no CPPFLAGS), CMAKE_BUILD_TYPE=None so that
# no flags of CMake's own are added, and the programs stripped of their
# debug symbols and of the .comment and .note sections (cmake/
# zor_deb_strip.cmake); no -dbgsym package is made.
#
#   bash scripts/build-deb.sh [BUILD_DIR [CMAKE_ARGUMENT...]]
#
# BUILD_DIR (default build-deb) is made anew; further arguments go to cmake
# at configure time (a toolchain file, say). The one line printed on
# standard output is the path of the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh dpkg-dev file >&2

build=${1:-build-deb}
[ $# -gt 0 ] && shift
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DZOR_TESTS=OFF -DZOR_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" "$@" >&2
cmake --build "$build" -j"$(nproc)" >&2
(cd "$build" && cpack -G DEB >&2)
debs=("$build"/zor2file_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "build-deb: no single package in $build" >&2; exit 1; }
echo "${debs[0]}"
