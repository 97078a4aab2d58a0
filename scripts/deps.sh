#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need, when any is missing.
# Extra package names may be given as arguments (e.g. the benchmark peers).
set -euo pipefail
pkgs=(g++ g++-multilib cmake ninja-build libgtest-dev libbenchmark-dev clang libclang-rt-14-dev "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
