#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for a bounded time from a fresh copy of its committed seed corpus. Fails when
# any target reports a finding (crash, sanitizer report, leak, timeout, failed property);
# the input is then in <build>/fuzz-work/<target>-artifacts/.
#
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]      (defaults: build/fuzz, 60)
#
# Prints one line per target: executions, corpus size, findings.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
secs=${2:-60}

# The fuzz preset (CMakePresets.json): clang, ASan + UBSan, -fsanitize=fuzzer-no-link so
# that every library gets the coverage instrumentation; the targets link the fuzzer itself.
# -Wno-psabi: clang notes the vector ABI of the engine's AVX-512 helpers, which never cross
# a unit boundary.
cmake --preset fuzz -B "$build" >/dev/null
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): phony$/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets" >&2
  exit 2
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

failed=0
work="$build/fuzz-work"
mkdir -p "$work"
for t in "${targets[@]}"; do
  corpus="$work/$t"
  artifacts="$work/$t-artifacts"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$artifacts"
  cp -r "tests/fuzz/corpus/$t" "$corpus"
  status=0
  # A fixed seed (SVDKIT_FUZZ_SEED, default 1) makes a run repeatable up to its time limit.
  "$build/tests/fuzz/$t" -seed="${SVDKIT_FUZZ_SEED:-1}" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$work/$t.log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  findings=$(find "$artifacts" -type f | wc -l)
  printf 'fuzz %-26s %10s executions  corpus %5d  findings %d\n' "$t" "${execs:-?}" \
    "$(find "$corpus" -type f | wc -l)" "$findings"
  if ((status != 0 || findings != 0)); then
    failed=1
    grep -E 'fuzz property failed|ERROR:|runtime error|SUMMARY' "$work/$t.log" | head -5 || true
    echo "  input: $(find "$artifacts" -type f | head -1)"
  fi
done
exit $failed
