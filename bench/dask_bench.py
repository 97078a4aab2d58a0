#!/usr/bin/env python3
"""svdkit.dask against Dask's own and NumPy's decompositions on a local cluster.

Two workloads, each on 1 and 2 worker processes (one thread each):

* batch: COUNT matrices of SHAPE, svdkit.dask.svd against a map_blocks of
  numpy.linalg.svd (LAPACK's gesdd per matrix);
* tall: an M x N matrix in row blocks (default 800000 x 50 in 8 blocks), svdkit.dask.svd
  (QR reduction tree; the blocked algorithm, with and without keep_q, and the classic
  one) against dask.array.linalg.svd (Dask's own tall-and-skinny QR and LAPACK), on the
  cluster and, with --threaded, on Dask's threaded scheduler with 1 and 2 threads too.

Every row carries the load average at its end (other work on the machine shows there).

Inputs are generated on the workers (dask.array.random, fixed seed) and kept there;
results are persisted on the workers and timed until all are in memory, then their
accuracy is measured there (LAPACK's ratios, reductions done by Dask): reconstruction
|A - U diag(s) Vᵀ|₁ / (|A|₁ max(m, n) ε) and orthogonality |I - UᵀU|₁ / (k ε), worst
matrix for the batch. Prints one table; nothing is asserted.

    PYTHONPATH=build/x86-64/python python3 bench/dask_bench.py            # full size
    PYTHONPATH=build/x86-64/python python3 bench/dask_bench.py --quick    # a smoke run
"""

import argparse
import logging
import time

import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import svdkit.dask as sd

EPS = np.finfo(np.float64).eps


def norm1(a):
    return np.abs(a).sum(axis=-2).max(axis=-1)


# --------------------------------------------------------------------------------------
# Batch

def _np_svd_block(b):
    u, s, vh = np.linalg.svd(b, full_matrices=False)
    return u, s, vh


def numpy_batch(x):
    # One numpy.linalg.svd per block and its three outputs picked from the block's result:
    # the same graph shape as svdkit.dask's (built by its helper).
    m, n = x.shape[-2:]
    k = min(m, n)
    f = x.dtype
    return sd._blockwise(_np_svd_block, "numpy-svd", x,
                         [(((m,), (k,)), f, 0), (((k,),), f, 1), (((k,), (n,)), f, 2)])


def _batch_ratios(a, u, s, vh):
    m, n = a.shape[-2:]
    k = min(m, n)
    rebuilt = (u * s[:, None, :]) @ vh
    rec = norm1(a - rebuilt) / (norm1(a) * max(m, n) * EPS)
    ou = norm1(np.eye(k) - np.swapaxes(u, -1, -2) @ u) / (k * EPS)
    ov = norm1(np.eye(k) - vh @ np.swapaxes(vh, -1, -2)) / (k * EPS)
    return np.array([[rec.max(), max(ou.max(), ov.max())]])


def batch_accuracy(x, u, s, vh):
    blocks = zip(*(t.to_delayed(optimize_graph=False).ravel() for t in (x, u, s, vh)))
    worst = dask.compute(*(dask.delayed(_batch_ratios)(*b) for b in blocks))
    return np.max(np.concatenate(worst), axis=0)


# --------------------------------------------------------------------------------------
# Tall

def tall_accuracy(a, u, s, vh):
    m, n = a.shape
    resid = a - (u * s) @ vh
    colsum = da.absolute(resid).sum(axis=0).max()
    anorm = da.absolute(a).sum(axis=0).max()
    gram = u.T @ u
    rec, an, g = dask.compute(colsum, anorm, gram)
    return rec / (an * m * EPS), norm1(np.eye(n) - g) / (n * EPS)


TALL_METHODS = (
    ("svdkit.dask.svd blocked", lambda a: sd.svd(a, algorithm="blocked")),
    ("svdkit.dask.svd blocked keep_q", lambda a: sd.svd(a, algorithm="blocked", keep_q=True)),
    ("svdkit.dask.svd classic", lambda a: sd.svd(a)),
    ("dask.array.linalg.svd", lambda a: da.linalg.svd(a)),
)


def load():
    import os
    return "{:.1f}".format(os.getloadavg()[0])


def threaded(args):
    """The tall workload on Dask's threaded scheduler (one process; NumPy's BLAS held to one
    thread per task by threadpoolctl when it is installed, as the cluster's workers are by
    OPENBLAS_NUM_THREADS=1; otherwise by the caller's OPENBLAS_NUM_THREADS). Median of three
    runs."""
    import statistics
    a = da.random.RandomState(1).standard_normal(
        (args.tall_rows, args.tall_cols), chunks=(args.tall_chunk, args.tall_cols)).persist(
            scheduler="threads")
    rows = []
    for threads in args.workers:
        for name, build in TALL_METHODS:
            times = []
            for _ in range(3):
                t0 = time.perf_counter()
                res = dask.persist(*build(a), scheduler="threads", num_workers=threads)
                times.append(time.perf_counter() - t0)
            rec, orth = tall_accuracy(a, *res)
            rows.append((f"tall {args.tall_rows} x {args.tall_cols}", name + " (threads)", threads,
                         statistics.median(times), rec, orth, load()))
            del res
    return rows


def timed_persist(client, arrays):
    t0 = time.perf_counter()
    got = client.persist(list(arrays))
    wait(got)
    return time.perf_counter() - t0, got


def run(workers, args):
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=logging.ERROR,
                           env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
                                "MKL_NUM_THREADS": "1"})
    client = Client(cluster)
    rows = []
    try:
        if args.batch_count:
            shape = tuple(args.batch_shape)
            x = da.random.RandomState(0).standard_normal(
                (args.batch_count,) + shape, chunks=(args.batch_chunk,) + shape)
            x = client.persist(x)
            wait(x)
            for name, build in (("svdkit.dask.svd", lambda: sd.svd(x)),
                                ("numpy.linalg.svd map_blocks", lambda: numpy_batch(x))):
                t, res = timed_persist(client, build())
                rec, orth = batch_accuracy(x, *res)
                rows.append((f"batch {args.batch_count} x {shape[0]}x{shape[1]}", name,
                             workers, t, rec, orth, load()))
                del res
            del x
        if args.tall_rows:
            a = da.random.RandomState(1).standard_normal(
                (args.tall_rows, args.tall_cols), chunks=(args.tall_chunk, args.tall_cols))
            a = client.persist(a)
            wait(a)
            for name, build in TALL_METHODS:
                t, res = timed_persist(client, build(a))
                rec, orth = tall_accuracy(a, *res)
                rows.append((f"tall {args.tall_rows} x {args.tall_cols}", name, workers, t,
                             rec, orth, load()))
                del res
    finally:
        client.close()
        cluster.close()
    return rows


def out_of_core(args):
    """A batch bigger than the memory the workers are given: generated into a .npy stack,
    read block by block, decomposed, and U, s, Vᵀ written block by block."""
    import os
    import resource
    import shutil

    import svdkit

    count, shape = args.ooc_count, tuple(args.batch_shape)
    chunk = args.batch_chunk
    root = args.out_of_core
    shutil.rmtree(root, ignore_errors=True)
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           memory_limit=args.memory_limit, dashboard_address=None,
                           silence_logs=logging.ERROR)
    client = Client(cluster)
    try:
        x = da.random.RandomState(0).standard_normal((count,) + shape, chunks=(chunk,) + shape)
        sd.to_npy_stacks(root, {"a": x}, scheduler=client)
        a = da.from_npy_stack(os.path.join(root, "a"))
        t0 = time.perf_counter()
        sd.to_npy_stacks(os.path.join(root, "out"), dict(zip(("u", "s", "vh"), sd.svd(a))),
                         scheduler=client)
        t = time.perf_counter() - t0
        peak = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
        limit = sum(w.memory_limit for w in cluster.scheduler.workers.values())
    finally:
        client.close()
        cluster.close()
    size = lambda d: sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d))  # noqa
    gb = 1e9
    print(f"input  {root}/a: {count} x {shape[0]}x{shape[1]}, {size(os.path.join(root, 'a')) / gb:.2f} GB")
    outs = [os.path.join(root, "out", n) for n in ("u", "s", "vh")]
    print(f"output u, s, vh: {sum(map(size, outs)) / gb:.2f} GB in {t:.1f} s")
    print(f"workers: 2, memory limit {limit / gb:.2f} GB in all, peak resident "
          + ", ".join(f"{p / gb:.2f} GB" for p in peak.values()))
    # Spot check: first and last blocks against the in-memory call, bit for bit.
    nblocks = len(a.chunks[0])
    for i in (0, nblocks - 1):
        block = np.load(os.path.join(root, "a", f"{i}.npy"))
        want = svdkit.svd(block, full_matrices=False)
        got = [np.load(os.path.join(o, f"{i}.npy")) for o in outs]
        same = all(np.array_equal(g, w) for g, w in zip(got, want))
        print(f"block {i}: {'same bits as svdkit.svd in memory' if same else 'DIFFERENT'}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    p.add_argument("--batch-count", type=int, default=1_000_000)
    p.add_argument("--batch-shape", type=int, nargs=2, default=[6, 6])
    p.add_argument("--batch-chunk", type=int, default=25_000)
    p.add_argument("--tall-rows", type=int, default=800_000)
    p.add_argument("--tall-cols", type=int, default=50)
    p.add_argument("--tall-chunk", type=int, default=100_000)
    p.add_argument("--threaded", action="store_true",
                   help="the tall workload on the threaded scheduler as well")
    p.add_argument("--quick", action="store_true", help="small sizes, to check the script")
    p.add_argument("--out-of-core", metavar="DIR",
                   help="instead: a batch bigger than the workers' memory, through DIR")
    p.add_argument("--ooc-count", type=int, default=4_200_000)
    p.add_argument("--memory-limit", default="300MB", help="per worker, for --out-of-core")
    args = p.parse_args()
    if args.out_of_core:
        return out_of_core(args)
    if args.quick:
        args.batch_count, args.batch_chunk = 20_000, 2_500
        args.tall_rows, args.tall_chunk = 100_000, 10_000
    rows = []
    if args.threaded:
        try:
            from threadpoolctl import threadpool_limits
            with threadpool_limits(limits=1, user_api="blas"):
                rows += threaded(args)
        except ImportError:
            rows += threaded(args)
    for w in args.workers:
        rows += run(w, args)
    print(f"{'workload':<26} {'method':<42} {'workers':>7} {'time s':>8} "
          f"{'recon':>7} {'orth':>7} {'load':>6}")
    for wl, name, w, t, rec, orth, ld in rows:
        print(f"{wl:<26} {name:<42} {w:>7} {t:>8.2f} {rec:>7.3g} {orth:>7.3g} {ld:>6}")
    # Scaling from the first to the last worker count, per workload and method.
    if len(args.workers) > 1:
        lo, hi = args.workers[0], args.workers[-1]
        times = {(wl, name, w): t for wl, name, w, t, _, _, _ in rows}
        print()
        for (wl, name, w), t in times.items():
            if w == lo and (wl, name, hi) in times:
                print(f"{wl:<26} {name:<42} {lo} -> {hi} workers: "
                      f"{t / times[(wl, name, hi)]:.2f}x")


if __name__ == "__main__":
    main()
