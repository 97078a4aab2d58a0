#!/usr/bin/env python3
"""svdkit.svd against numpy.linalg.svd and scipy.linalg.svd (LAPACK's gesdd and gesvd
drivers) in one process: time per call (median of timing windows) from 3 x 3, where the
call overhead dominates, to 1000 x 1000, and stacks of small matrices; the ratio of each
to svdkit. All with U and Vᵀ (thin: full_matrices=False), float64.

Usage: python3 bench/python_bench.py [--quick] [--threads N] [--shape MxN]... [--stack CxMxN]...
                                     [--tall MxN]... [--tall-threads N...] [--no-tall]
  --quick        shorter windows, largest shape 500 x 500, tall 200000 x 50
  --threads N    svdkit's threads (default: every core); NumPy and SciPy use their
                 BLAS's own setting (OPENBLAS_NUM_THREADS etc.)
  --shape MxN    shapes to compare (repeatable; default 3x3 ... 1000x1000)
  --stack CxMxN  stacks to compare (repeatable; default 10000x3x3, 1000x10x10, 100x50x50)
  --tall MxN     tall matrices (repeatable; default 800000 x 50): svdkit's blocked and
                 classic algorithms against numpy.linalg.svd with the same number of
                 threads each, for every count of --tall-threads (default 1 2). NumPy's
                 BLAS threads are set by threadpoolctl when it is installed, otherwise
                 they are OPENBLAS_NUM_THREADS's (printed); the load average is printed
                 beside every figure.

svdkit decomposes a stack as one call spread over its threads; numpy.linalg.svd loops over
the stack inside its gufunc; scipy.linalg.svd takes one matrix, so it is called per matrix.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

try:
    import scipy
    import scipy.linalg
except ImportError:  # SciPy is optional
    scipy = None

import svdkit


def per_call(fn, window):
    """Median over timing windows of the time per call of fn()."""
    fn()
    n = 1
    while True:  # calls per window
        start = time.perf_counter()
        for _ in range(n):
            fn()
        t = time.perf_counter() - start
        if t >= window / 5 or n >= 1 << 22:
            break
        n *= 4 if t < window / 50 else 2
    samples = []
    deadline = time.perf_counter() + window
    while len(samples) < 3 or (time.perf_counter() < deadline and len(samples) < 15):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        samples.append((time.perf_counter() - start) / n)
    return statistics.median(samples)


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.2f} us"
    if seconds < 1:
        return f"{seconds * 1e3:9.2f} ms"
    return f"{seconds:9.3f} s "


def contenders(threads, stacked):
    yield "svdkit.svd", lambda a: svdkit.svd(a, full_matrices=False, threads=threads)
    yield "numpy.linalg.svd", lambda a: np.linalg.svd(a, full_matrices=False)
    if scipy is None:
        return
    for driver in ("gesdd", "gesvd"):
        if stacked:
            def call(a, driver=driver):
                for x in a:
                    scipy.linalg.svd(x, full_matrices=False, check_finite=False, lapack_driver=driver)
        else:
            def call(a, driver=driver):
                scipy.linalg.svd(a, full_matrices=False, check_finite=False, lapack_driver=driver)
        yield f"scipy.linalg.svd {driver}", call


def compare(title, a, threads, window):
    print(f"\n{title}")
    base = None
    for name, fn in contenders(threads, a.ndim > 2):
        t = per_call(lambda: fn(a), window)
        base = base or t
        extra = ""
        if a.ndim > 2:
            extra = f"  {a.shape[0] / t:12.0f} matrices/s"
        print(f"  {name:26s} {fmt(t)}  {t / base:7.2f}x svdkit{extra}")
        sys.stdout.flush()


def blas_threads(n):
    """A context in which NumPy's BLAS runs n threads (threadpoolctl), or None without it."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return None
    return threadpool_limits(limits=n, user_api="blas")


def median_time(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def compare_tall(m, n, thread_counts, reps):
    """svdkit blocked and classic against numpy.linalg.svd on one m x n float64 matrix."""
    a = np.random.default_rng(2).standard_normal((m, n))
    print(f"\n{m} x {n}, thin U and Vᵀ: median (min) of {reps} calls")
    for threads in thread_counts:
        limit = blas_threads(threads)
        how = ("threadpoolctl" if limit is not None else
               f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
        rows = [("svdkit.svd blocked", lambda: svdkit.svd(a, full_matrices=False, algorithm="blocked",
                                                           threads=threads), reps),
                ("svdkit.svd classic", lambda: svdkit.svd(a, full_matrices=False, threads=threads),
                 max(1, reps // 2))]
        base = None
        for name, fn, r in rows:
            t, best = median_time(fn, r)
            base = base or t
            print(f"  {threads} thr {name:22s} {fmt(t)} ({fmt(best).strip()})  {t / base:6.2f}x blocked  {load()}")
            sys.stdout.flush()
        if limit is not None:
            with limit:
                t, best = median_time(lambda: np.linalg.svd(a, full_matrices=False), reps)
        else:
            t, best = median_time(lambda: np.linalg.svd(a, full_matrices=False), reps)
        print(f"  {threads} thr {'numpy.linalg.svd':22s} {fmt(t)} ({fmt(best).strip()})  {t / base:6.2f}x blocked  "
              f"{load()}  (BLAS threads: {how})")
        sys.stdout.flush()


def parse_shape(text, parts):
    values = tuple(int(x) for x in text.lower().split("x"))
    if len(values) != parts:
        raise argparse.ArgumentTypeError(f"expected {'x'.join('N' * parts)}, got {text}")
    return values


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true")
    p.add_argument("--threads", type=int, default=None)
    p.add_argument("--shape", action="append", type=lambda s: parse_shape(s, 2))
    p.add_argument("--stack", action="append", type=lambda s: parse_shape(s, 3))
    p.add_argument("--tall", action="append", type=lambda s: parse_shape(s, 2))
    p.add_argument("--tall-threads", type=int, nargs="+", default=[1, 2])
    p.add_argument("--no-tall", action="store_true")
    p.add_argument("--only-tall", action="store_true", help="the tall comparison alone")
    args = p.parse_args()
    window = 0.3 if args.quick else 1.0
    shapes = args.shape or ([(3, 3), (10, 10), (100, 100), (200, 100), (500, 500)] if args.quick else
                            [(3, 3), (10, 10), (100, 100), (200, 100), (100, 200), (500, 500), (1000, 1000)])
    stacks = args.stack or [(10000, 3, 3), (1000, 10, 10), (100, 50, 50)]

    print("python_bench: time per call with U and Vᵀ (thin), median of timing windows")
    print(f"svdkit {svdkit.__version__}; NumPy {np.__version__}; "
          f"SciPy {scipy.__version__ if scipy else 'not installed'}; "
          f"cores {os.cpu_count()}; svdkit threads {args.threads or 'all'}; "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    if not args.no_tall:
        for m, n in args.tall or [(200_000, 50) if args.quick else (800_000, 50)]:
            compare_tall(m, n, args.tall_threads, 3 if args.quick else 5)
    if args.only_tall:
        return
    rng = np.random.default_rng(1)
    for m, n in shapes:
        compare(f"{m} x {n}", rng.standard_normal((m, n)), args.threads, window)
    for c, m, n in stacks:
        compare(f"stack of {c} x {m} x {n}", rng.standard_normal((c, m, n)), args.threads, window)

    # The call overhead on the smallest problem, in isolation: values only as well.
    a = rng.standard_normal((3, 3))
    ours = per_call(lambda: svdkit.svd(a), window)
    theirs = per_call(lambda: np.linalg.svd(a), window)
    ours_s = per_call(lambda: svdkit.svd(a, compute_uv=False), window)
    theirs_s = per_call(lambda: np.linalg.svd(a, compute_uv=False), window)
    print("\nCall overhead, 3 x 3 with default arguments")
    print(f"  svd(a)                   svdkit {fmt(ours)}  NumPy {fmt(theirs)}  ({theirs / ours:.2f}x faster)")
    print(f"  svd(a, compute_uv=False) svdkit {fmt(ours_s)}  NumPy {fmt(theirs_s)}  ({theirs_s / ours_s:.2f}x faster)")


if __name__ == "__main__":
    main()
