#!/usr/bin/env bash
# Installs the benchmark peers (OpenBLAS with LAPACK, Eigen, GSL) and Google Benchmark's
# package if missing, builds svdkit-bench in build/bench (x86-64, -O2) and runs it.
# Arguments are passed to svdkit-bench (e.g. --quick, --no-reference, --batch N).
# OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are used as set in the environment; the program
# prints them with its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh libopenblas-dev liblapack-dev libeigen3-dev libgsl-dev
build=${SVDKIT_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DSVDKIT_BUILD_BENCH=ON -DSVDKIT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target svdkit-bench
echo "load before: $(uptime)"
"$build/bench/svdkit-bench" "$@"
echo "load after: $(uptime)"
