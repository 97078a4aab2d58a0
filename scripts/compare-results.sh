#!/usr/bin/env bash
# Same bits on every machine: writes every gallery matrix as .npy (tests/gallery/
# gallery_export), runs the x86-64 build's svdkit tool on each (scripts/dump-results.sh:
# values, w/U/V, pseudo-inverse, rank, solutions), then the tool of each given build on the
# same files, and compares the outputs byte for byte (diff -r).
#
#   scripts/compare-results.sh CONFIG...
#
# CONFIG is a built preset (i386-sse2, aarch64, s390x: run under its qemu-user emulator), or
# x86-64-sse2: the x86-64 tool under qemu-x86_64 on a processor without AVX (qemu64), so
# that the engine takes its portable path.
# SVDKIT_COMPARE_MAX_SIZE (default 45) bounds the matrices' size, as in emulated test runs.
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/compare
max=${SVDKIT_COMPARE_MAX_SIZE:-45}

# The reference: the x86-64 build (configured and built here if it is not yet).
[[ -f build/x86-64/CMakeCache.txt ]] || cmake --preset x86-64 >/dev/null
cmake --build --preset x86-64 -j "$(nproc)" --target svdkit gallery_export >/dev/null
rm -rf "$work"
mkdir -p "$work/inputs/rhs"
count=$(build/x86-64/tests/gallery/gallery_export "$work/inputs" "$max" | tail -1)
# Under emulation every run of the tool costs ~0.15 s: of the exhaustive families (every
# 2x2 in {-2..2}, every 3x3 in {0,1}; 1137 matrices) every SVDKIT_COMPARE_STRIDE-th
# (default 25) is kept, the other families whole.
stride=${SVDKIT_COMPARE_STRIDE:-25}
i=0
for f in "$work"/inputs/exhaustive-*.npy; do
  ((i++ % stride == 0)) || rm -f "$f"
done
echo "inputs: $count; compared: $(find "$work/inputs" -maxdepth 1 -name '*.npy' | wc -l)"
scripts/dump-results.sh build/x86-64/cli/svdkit "$work/inputs" "$work/x86-64"

status=0
for c in "$@"; do
  case $c in
    x86-64-sse2) tool=build/x86-64/cli/svdkit emulator="qemu-x86_64 -cpu qemu64" ;;
    *)
      tool=build/$c/cli/svdkit
      case $c in i386*) emulator=cmake/toolchains/qemu-i386 ;; *) emulator=cmake/toolchains/qemu-$c ;; esac
      if [[ ! -x $tool || ! -x $emulator ]]; then
        echo "$c: no cross-compiled tool in build/$c (cmake --preset $c; cmake --build --preset $c)" >&2
        status=1
        continue
      fi ;;
  esac
  start=$SECONDS
  SVDKIT_EMULATOR=$emulator scripts/dump-results.sh "$tool" "$work/inputs" "$work/$c"
  files=$(find "$work/$c" -type f | wc -l)
  if diff -r "$work/x86-64" "$work/$c" >"$work/$c.diff"; then
    printf '%-12s identical to x86-64: %d output files (%d s)\n' "$c" "$files" $((SECONDS - start))
  else
    printf '%-12s DIFFERS from x86-64 (%d s); first differences:\n' "$c" $((SECONDS - start))
    head -20 "$work/$c.diff"
    status=1
  fi
done
exit $status
