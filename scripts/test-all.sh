#!/usr/bin/env bash
# Builds and runs every test suite in each configuration: x86-64 (-O2), 32-bit x86 (x87
# arithmetic; under qemu-i386 where the kernel cannot run 32-bit programs), and x86-64
# with AddressSanitizer + UndefinedBehaviorSanitizer. Installs missing packages first.
# Two more: fuzz (every libFuzzer target for a bounded time, scripts/fuzz.sh; clang) and
# tsan (ThreadSanitizer, only the concurrency tests of the library API).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh qemu-user
jobs=$(nproc)
run() {
  local name=$1
  shift
  echo "=== $name ==="
  cmake -S . -B "build/$name" -G Ninja -DSVDKIT_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs"
  ctest --test-dir "build/$name" -j"$jobs" --output-on-failure --timeout 900
}
configs=${SVDKIT_CONFIGS:-"x86-64 i386 sanitize fuzz tsan"}
for c in $configs; do
  case $c in
    x86-64) run x86-64 ;;
    i386) run i386 --toolchain cmake/i386.cmake ;;
    sanitize) run sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVDKIT_SANITIZE=ON ;;
    fuzz)
      echo "=== fuzz ==="
      scripts/fuzz.sh build/fuzz "${SVDKIT_FUZZ_SECONDS:-60}" ;;
    tsan)
      echo "=== tsan ==="
      cmake -S . -B build/tsan -G Ninja -DSVDKIT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
      cmake --build build/tsan -j"$jobs" --target concurrency_tests
      ctest --test-dir build/tsan -j"$jobs" --output-on-failure --timeout 900 -R '^Concurrency\.' ;;
    *) echo "unknown configuration $c" >&2; exit 2 ;;
  esac
done
