#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need, when any is missing.
#
#   scripts/deps.sh [CONFIGURATION | PACKAGE]...
#
# A CONFIGURATION (a preset of CMakePresets.json: x86-64, i386, i386-sse2, aarch64, s390x,
# sanitize, tsan, fuzz) adds what that configuration needs; any other argument is a package
# name (e.g. the benchmark peers). The compiler, CMake, Ninja, GoogleTest's sources and
# pkg-config are always included.
set -euo pipefail

pkgs=(g++ cmake ninja-build libgtest-dev pkgconf)
for arg in "$@"; do
  case $arg in
    # The Python package's build and pytest suite use Debian's /usr/bin/python3.
    # Its comparison runs the tool under qemu-x86_64 without AVX.
    x86-64) pkgs+=(python3-dev python3-numpy python3-scipy python3-pytest pybind11-dev
                   python3-dask python3-distributed python3-venv python3-pip python3-setuptools
                   python3-wheel python3-sklearn qemu-user) ;;
    # Cross compilers and their target libraries (libc6-dev-*-cross, libstdc++ for the
    # target) come together; the tests run under qemu-user. They conflict with g++-multilib,
    # which is therefore not used for 32-bit x86.
    i386 | i386-sse2) pkgs+=(g++-i686-linux-gnu qemu-user) ;;
    aarch64) pkgs+=(g++-aarch64-linux-gnu qemu-user) ;;
    s390x) pkgs+=(g++-s390x-linux-gnu qemu-user) ;;
    sanitize | tsan) ;;
    fuzz) pkgs+=(clang libclang-rt-14-dev) ;;
    *) pkgs+=("$arg") ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${pkgs[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps.sh: installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # Another apt or dpkg run holds the package manager's lock: wait for it (up to 20
  # minutes) rather than fail.
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200)
  echo "deps.sh: updating the package lists"
  "${apt[@]}" update -qq
  # One line per package as it is unpacked and set up.
  "${apt[@]}" install -y -q "${missing[@]}" | grep --line-buffered -E '^(Unpacking|Setting up) ' |
    sed -u 's/^/deps.sh: /' || true
  # The pipeline's status is grep's; check that everything is in place.
  for p in "${missing[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      { echo "deps.sh: $p could not be installed" >&2; exit 1; }
  done
fi
