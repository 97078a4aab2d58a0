#!/usr/bin/env bash
# Same bits on every machine: writes every gallery matrix as .npy (tests/gallery/
# gallery_export), runs the x86-64 build's svdkit tool on each (scripts/dump-results.sh:
# values, w/U/V, pseudo-inverse, rank, solutions), then the tool of each given build on the
# same files, and compares the outputs byte for byte (diff -r). Both algorithms:
#
#   classic  every input, on the tool's default threads;
#   blocked  (--algorithm blocked) a sample of the inputs on one thread, and three larger
#            matrices (150 x 140, 640 x 48, 48 x 640: above the size at which the library
#            uses threads) on 2 and on 3 threads, against the x86-64 build's results on one
#            thread. Its explicit fused multiply-adds run in the C library's software fma
#            where the processor has no FMA instruction (x86-64 without AVX2, 32-bit x86),
#            some 165 ns each under qemu-x86_64, hence the sample.
#   top      (svdkit top K) the three larger matrices and two sparse Matrix Market
#            coordinate files (one tall, one wide, explicit zeros and empty rows and
#            columns among their entries), each with the default options, another seed
#            and fewer iterations, and a tolerance (one the error estimate meets after the
#            first iteration); on 1 and on 2 threads against the x86-64 build's results
#            on one thread.
#
#   scripts/compare-results.sh CONFIG...
#
# CONFIG is a built preset (i386-sse2, aarch64, s390x: run under its qemu-user emulator), or
# x86-64-sse2: the x86-64 tool under qemu-x86_64 on a processor without AVX (qemu64), so
# that the engine and the kernels take their portable paths.
# SVDKIT_COMPARE_MAX_SIZE (default 45) bounds the gallery matrices' size, as in emulated
# test runs; SVDKIT_COMPARE_STRIDE (default 25) thins the exhaustive families (below);
# SVDKIT_COMPARE_BLOCKED_STRIDE (default 4) keeps every so many of the compared inputs for
# blocked; SVDKIT_COMPARE_ALGORITHMS (default "classic blocked") picks the algorithms.
# SVDKIT_COMPARE_PERTURB=CONFIG runs CONFIG's blocked pass with classic instead and its top
# pass with another seed, to see the comparison fail (a check of the check).
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/compare
max=${SVDKIT_COMPARE_MAX_SIZE:-45}
algorithms=${SVDKIT_COMPARE_ALGORITHMS:-"classic blocked top"}

# The reference: the x86-64 build (configured and built here if it is not yet).
[[ -f build/x86-64/CMakeCache.txt ]] || cmake --preset x86-64 >/dev/null
cmake --build --preset x86-64 -j "$(nproc)" --target svdkit gallery_export >/dev/null
rm -rf "$work"
mkdir -p "$work/inputs/rhs" "$work/large/rhs" "$work/sample/rhs"
count=$(build/x86-64/tests/gallery/gallery_export "$work/inputs" "$max" "$work/large" | tail -1)
# Under emulation every run of the tool costs ~0.15 s: of the exhaustive families (every
# 2x2 in {-2..2}, every 3x3 in {0,1}; 1137 matrices) every SVDKIT_COMPARE_STRIDE-th
# (default 25) is kept, the other families whole.
stride=${SVDKIT_COMPARE_STRIDE:-25}
i=0
for f in "$work"/inputs/exhaustive-*.npy; do
  ((i++ % stride == 0)) || rm -f "$f"
done
# Blocked's sample: every SVDKIT_COMPARE_BLOCKED_STRIDE-th input in name order (every
# family is represented), with its right-hand side.
bstride=${SVDKIT_COMPARE_BLOCKED_STRIDE:-4}
i=0
for f in "$work"/inputs/*.npy; do
  if ((i++ % bstride == 0)); then
    ln "$f" "$work/sample/"
    rhs="$work/inputs/rhs/$(basename "$f")"
    [[ -f $rhs ]] && ln "$rhs" "$work/sample/rhs/"
  fi
done
# Top-k's inputs: the larger matrices, and two sparse coordinate files written here
# (entries exact in decimal: quarters from -2.25 to 2.25, zeros among them kept as
# explicit entries; rows and columns with no entry at all).
mkdir -p "$work/top"
ln "$work"/large/*.npy "$work/top/"
sparse_mtx() {  # sparse_mtx M N: about 2% of the positions, a fixed pattern
  awk -v m="$1" -v n="$2" 'BEGIN {
    c = 0
    for (i = 1; i <= m; i++) for (j = 1; j <= n; j++)
      if ((i * 7919 + j * 104729) % 97 < 2 && i % 13 != 5 && j % 17 != 3) { I[++c] = i; J[c] = j }
    print "%%MatrixMarket matrix coordinate real general"
    print m, n, c
    for (e = 1; e <= c; e++) printf "%d %d %.2f\n", I[e], J[e], ((I[e] * 31 + J[e] * 17) % 19 - 9) / 4
  }'
}
sparse_mtx 1500 300 >"$work/top/sparse-tall.mtx"
sparse_mtx 250 1200 >"$work/top/sparse-wide.mtx"
compared=$(find "$work/inputs" -maxdepth 1 -name '*.npy' | wc -l)
sampled=$(find "$work/sample" -maxdepth 1 -name '*.npy' | wc -l)
echo "inputs: $count; compared: $compared (classic), $sampled + 3 larger (blocked), 3 larger + 2 sparse (top)"

# dump_top TOOL OUT THREADS: svdkit top on each of top-k's inputs, three sets of options.
dump_top() {
  local tool=$1 out=$2 threads=$3 a name k v
  local -a emulator
  local -A variants=([default]="" [seed]="--seed 7 --power-iter 1 --oversamples 3" [tol]="--tol 100 --power-iter 1")
  read -r -a emulator <<<"${SVDKIT_EMULATOR:-}"
  mkdir -p "$out"
  for a in "$work"/top/*; do
    name=$(basename "$a")
    k=5
    [[ $name == sparse-* ]] && k=8
    for v in "${!variants[@]}"; do
      # shellcheck disable=SC2086
      "${emulator[@]}" "$tool" top "$k" -q --threads "$threads" ${variants[$v]} ${top_perturb:-} --format npz \
        -o "$out/$name.$v.npz" "$a" >"$out/$name.$v.out" 2>"$out/$name.$v.err"
      echo $? >"$out/$name.$v.status"
    done
  done
}

# run_set TOOL OUT ALGORITHM: the tool's results in OUT/<set> for each set of inputs of
# the algorithm (classic: all; blocked: the sample on one thread, the larger matrices on
# the thread counts in LARGE_THREADS).
run_set() {
  local tool=$1 out=$2 algorithm=$3
  case $algorithm in
    classic) scripts/dump-results.sh "$tool" "$work/inputs" "$out/classic" ;;
    blocked)
      scripts/dump-results.sh "$tool" "$work/sample" "$out/blocked" --algorithm "$blocked_as" --threads 1
      for t in $LARGE_THREADS; do
        scripts/dump-results.sh "$tool" "$work/large" "$out/blocked-large-t$t" --algorithm "$blocked_as" --threads "$t"
      done ;;
    top)
      for t in $TOP_THREADS; do
        dump_top "$tool" "$out/top-t$t" "$t"
      done ;;
  esac
}

ref=$work/x86-64
for algorithm in $algorithms; do
  start=$SECONDS
  blocked_as=blocked LARGE_THREADS=1 TOP_THREADS=1 run_set build/x86-64/cli/svdkit "$ref" "$algorithm"
  echo "x86-64       $algorithm reference: $((SECONDS - start)) s"
done

# The blocked reference must be blocked's own results: every run succeeded (no refusal),
# and they are not classic's bits.
if [[ " $algorithms " == *" blocked "* ]]; then
  # (grep -L's exit status differs between versions; the listed names are what counts.)
  failed=$( (grep -L '^0$' "$ref"/blocked/*.status "$ref"/blocked-large-t1/*.status || true) | wc -l)
  if ((failed > 0)); then
    echo "x86-64: $failed blocked runs did not succeed, e.g.:" >&2
    for s in $( (grep -L '^0$' "$ref"/blocked/*.status || true) | head -3); do cat "${s%.status}.err" >&2; done
    exit 1
  fi
  scripts/dump-results.sh build/x86-64/cli/svdkit "$work/sample" "$work/x86-64-classic-sample" --threads 1
  differing=$( (diff -rq "$work/x86-64-classic-sample" "$ref/blocked" || true) | wc -l)
  if ((differing == 0)); then
    echo "x86-64: blocked's results are classic's; --algorithm blocked is not in effect" >&2
    exit 1
  fi
  echo "x86-64       blocked differs from classic in $differing of $(find "$ref/blocked" -type f | wc -l) output files"
fi
# Every top-k reference run succeeded, and wrote its three arrays.
if [[ " $algorithms " == *" top "* ]]; then
  failed=$( (grep -L '^0$' "$ref"/top-t1/*.status || true) | wc -l)
  written=$(find "$ref/top-t1" -name '*.npz' -size +0 | wc -l)
  if ((failed > 0 || written != 15)); then
    echo "x86-64: $failed top runs did not succeed ($written of 15 results written), e.g.:" >&2
    for s in $( (grep -L '^0$' "$ref"/top-t1/*.status || true) | head -3); do cat "${s%.status}.err" >&2; done
    exit 1
  fi
fi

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
  blocked_as=blocked top_perturb=
  [[ ${SVDKIT_COMPARE_PERTURB:-} == "$c" ]] && blocked_as=classic top_perturb="--seed 1"
  for algorithm in $algorithms; do
    start=$SECONDS
    SVDKIT_EMULATOR=$emulator blocked_as=$blocked_as LARGE_THREADS="2 3" TOP_THREADS="1 2" run_set "$tool" "$work/$c" "$algorithm"
    # Each set against the reference's (the larger matrices' at every thread count
    # against the reference's one thread).
    pairs=()
    case $algorithm in
      classic) pairs=("classic classic") ;;
      blocked) pairs=("blocked blocked" "blocked-large-t1 blocked-large-t2" "blocked-large-t1 blocked-large-t3") ;;
      top) pairs=("top-t1 top-t1" "top-t1 top-t2") ;;
    esac
    same=1 files=0
    : >"$work/$c.$algorithm.diff"
    for p in "${pairs[@]}"; do
      read -r want got <<<"$p"
      files=$((files + $(find "$work/$c/$got" -type f | wc -l)))
      diff -r "$ref/$want" "$work/$c/$got" >>"$work/$c.$algorithm.diff" || same=0
    done
    if ((same)); then
      printf '%-12s %-8s identical to x86-64: %d output files (%d s)\n' "$c" "$algorithm" "$files" $((SECONDS - start))
    else
      printf '%-12s %-8s DIFFERS from x86-64 (%d s); first differences:\n' "$c" "$algorithm" $((SECONDS - start))
      head -20 "$work/$c.$algorithm.diff"
      status=1
    fi
  done
done
exit $status
