#!/usr/bin/env bash
# Builds svd-demo and the svdkit tool (x86-64, -O2) and runs svd-demo. Its exit status is 1
# by design. The tool is then at build/x86-64/cli/svdkit (said on standard error).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 2
cmake -S . -B build/x86-64 -G Ninja >/dev/null &&
  cmake --build build/x86-64 --target svd-demo svdkit >/dev/null || exit 2
echo "svdkit tool: $PWD/build/x86-64/cli/svdkit (export PATH=\"$PWD/build/x86-64/cli:\$PATH\" to call it as svdkit)" >&2
build/x86-64/reference/svd-demo
