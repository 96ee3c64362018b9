#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Extra package names may be given as arguments; --no-recommends first
# installs them without the packages they recommend.
set -euo pipefail
apt_opts=()
if [ "${1:-}" = --no-recommends ]; then
  apt_opts=(--no-install-recommends)
  shift
fi
pkgs=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev logrotate strace "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # Another apt (a second check, a fresh machine's own upgrades) may hold
  # the package lock for a while: waited for, not failed on.
  lock=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq "${apt_opts[@]}" "${missing[@]}" >/dev/null
fi
