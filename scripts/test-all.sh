#!/usr/bin/env bash
# Builds and runs the test suites in every configuration of CMakePresets.json, installing
# missing Debian packages first:
#   x86-64     -O2, the reference build (and the Python package's tests)
#   i386       32-bit x86, x87 arithmetic (last bits differ; not compared)
#   i386-sse2  32-bit x86, SSE2 arithmetic            ┐ cross-compiled, tests under qemu-user;
#   aarch64    64-bit ARM                            ├ then the tool's results on the gallery
#   s390x      IBM Z, big-endian                     ┘ are compared with x86-64's byte for byte
#                                                      (both algorithms; scripts/compare-results.sh)
#   sanitize   x86-64 with AddressSanitizer + UndefinedBehaviorSanitizer
#   fuzz       every libFuzzer target for a bounded time (scripts/fuzz.sh; clang)
#   tsan       the concurrency tests under ThreadSanitizer
# SVDKIT_CONFIGS="x86-64 aarch64" picks configurations; SVDKIT_FUZZ_SECONDS (default 60)
# bounds each fuzz target. Prints each configuration's time at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
configs=${SVDKIT_CONFIGS:-"x86-64 i386 i386-sse2 aarch64 s390x sanitize fuzz tsan"}
# shellcheck disable=SC2086
scripts/deps.sh $configs
jobs=$(nproc)
compared=()
summary=()
for c in $configs; do
  echo "=== $c ==="
  start=$SECONDS
  case $c in
    fuzz) scripts/fuzz.sh build/fuzz "${SVDKIT_FUZZ_SECONDS:-60}" ;;
    x86-64 | i386 | i386-sse2 | aarch64 | s390x | sanitize | tsan)
      cmake --preset "$c" >/dev/null
      cmake --build --preset "$c" -j "$jobs"
      ctest --preset "$c" -j "$jobs"
      case $c in
        x86-64) compared+=(x86-64-sse2) ;;  # the x86-64 tool without AVX, under qemu
        i386-sse2 | aarch64 | s390x) compared+=("$c") ;;
      esac ;;
    *) echo "unknown configuration $c" >&2; exit 2 ;;
  esac
  summary+=("$(printf '%-10s %4d s' "$c" $((SECONDS - start)))")
done
# Same bits on every machine: the tool's results on every gallery matrix under classic, and
# on a sample of them and three larger matrices (on 2 and 3 threads) under blocked, from
# each cross-compiled build under qemu, against those of the x86-64 build.
if ((${#compared[@]})); then
  echo "=== same results as x86-64: ${compared[*]} ==="
  start=$SECONDS
  scripts/compare-results.sh "${compared[@]}"
  summary+=("$(printf '%-10s %4d s' compare $((SECONDS - start)))")
fi
printf '%s\n' "${summary[@]}"
