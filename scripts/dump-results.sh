#!/usr/bin/env bash
# Runs the svdkit tool on every .npy matrix in IN (as written by gallery_export) and keeps
# each command's output and exit status in OUT, so that two builds (or two machines) can be
# compared byte for byte with `diff -r`.
#
# Usage: scripts/dump-results.sh SVDKIT IN OUT [extra svdkit options...]
# SVDKIT_EMULATOR, when set, is put in front of the tool (e.g. "qemu-aarch64 -L /usr/...").
set -uo pipefail
tool=$1 in=$2 out=$3
shift 3
read -r -a emulator <<<"${SVDKIT_EMULATOR:-}"
mkdir -p "$out"
for a in "$in"/*.npy; do
  name=$(basename "$a" .npy)
  run() {  # run KIND ARGS...: output file OUT/NAME.KIND.*, status in OUT/NAME.KIND.status
    local kind=$1
    shift
    "${emulator[@]}" "$tool" "$@" >"$out/$name.$kind.out" 2>"$out/$name.$kind.err"
    echo $? >"$out/$name.$kind.status"
  }
  run decompose decompose -q --format npz -o "$out/$name.decompose.npz" "$@" "$a"
  run values values -q --format npy -o "$out/$name.values.npy" "$@" "$a"
  run pinv pinv -q --format npy -o "$out/$name.pinv.npy" "$@" "$a"
  run rank rank -q --format json "$@" "$a"
  if [[ -f "$in/rhs/$name.npy" ]]; then
    run solve solve -q --format npy -o "$out/$name.solve.npy" "$@" "$a" "$in/rhs/$name.npy"
  fi
done
