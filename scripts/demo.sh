#!/usr/bin/env bash
# Builds svd-demo (x86-64, -O2) and runs it. Its exit status is 1 by design.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 2
cmake -S . -B build/x86-64 -G Ninja >/dev/null && cmake --build build/x86-64 --target svd-demo >/dev/null || exit 2
build/x86-64/core/svd-demo
