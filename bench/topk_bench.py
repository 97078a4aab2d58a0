#!/usr/bin/env python3
"""svdkit's top-k triplets (svdkit.svds, svdkit.sklearn.TruncatedSVD,
svdkit.dask.svd_compressed) against their peers, with the accuracy and bit-identity
figures of the method.

Usage: python3 bench/topk_bench.py [--quick] [--threads N] [--only NAME]...
  --quick     smaller problems (a tenth of the rows) for a fast check
  --threads N svdkit's threads (default: every core); NumPy/SciPy/scikit-learn use their
              BLAS's setting (OPENBLAS_NUM_THREADS etc.)
  --only      dense, sparse, dask, accuracy, bits (repeatable; default all)

Speed (best of 3, seconds; the peers with the same k, oversampling and power iterations):
  dense   20000 x 5000, k = 50: svdkit.svds vs sklearn.utils.extmath.randomized_svd
  sparse  CSR 10^6 x 10^5, 10^7 non-zeros, k = 20: svdkit.sklearn.TruncatedSVD vs
          sklearn.decomposition.TruncatedSVD(algorithm="randomized")
  dask    4 10^5 x 1000 in 10 row blocks on a LocalCluster of 2 worker processes, k = 20:
          svdkit.dask.svd_compressed (its default, the host's cores shared out among the
          workers' threads; threads=1; threads=0) vs dask.array.linalg.svd_compressed
          (NumPy's BLAS, which Dask's nanny limits to one thread per worker)
Accuracy: known spectra (the leading values against svdkit.svd, relative; U and V's
orthonormality in units of max(m, n) eps). Bits: 1-4 threads, dense/CSR/CSC, Dask
chunkings and schedulers, each "identical" or not.
"""

import argparse
import logging
import time

import numpy as np
import scipy.sparse as sp

import svdkit

EPS = np.finfo(float).eps


def best(fn, repeats=3):
    times = []
    out = None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def line(name, ours, theirs, peer):
    print(f"  {name:<44} svdkit {ours:8.3f} s   {peer} {theirs:8.3f} s   ratio {ours / theirs:5.2f}")


def with_spectrum(rng, m, n, sigma):
    u, _ = np.linalg.qr(rng.standard_normal((m, len(sigma))))
    v, _ = np.linalg.qr(rng.standard_normal((n, len(sigma))))
    return (u * sigma) @ v.T


def random_csr(rng, m, n, nnz):
    """About nnz normal entries at uniform positions (duplicates summed), CSR."""
    rows, cols = rng.integers(0, m, nnz), rng.integers(0, n, nnz)
    a = sp.csr_matrix((rng.standard_normal(nnz), (rows, cols)), shape=(m, n))
    a.sum_duplicates()
    return a


def dense(args):
    from sklearn.utils.extmath import randomized_svd
    m, n = (20000, 5000) if not args.quick else (4000, 1000)
    rng = np.random.default_rng(0)
    a = rng.standard_normal((m, n))
    k, p, q = 50, 10, 4
    ours, (u, s, vh) = best(lambda: svdkit.svds(a, k, n_oversamples=p, n_power_iter=q, threads=args.threads))
    theirs, (u2, s2, vh2) = best(lambda: randomized_svd(a, k, n_oversamples=p, n_iter=q, random_state=0))
    print(f"dense {m} x {n}, k = {k} (p = {p}, q = {q})")
    line("svds vs randomized_svd", ours, theirs, "sklearn")
    print(f"  largest relative difference of the values: {np.max(np.abs(s - s2) / s2):.2e}")


def sparse(args):
    from sklearn.decomposition import TruncatedSVD as Sk
    from svdkit.sklearn import TruncatedSVD
    m, n, nnz = (10**6, 10**5, 10**7) if not args.quick else (10**5, 10**4, 10**6)
    rng = np.random.default_rng(1)
    a = random_csr(rng, m, n, nnz)
    k = 20
    ours, t1 = best(lambda: TruncatedSVD(k, n_iter=5, random_state=0).fit(a))
    theirs, t2 = best(lambda: Sk(k, algorithm="randomized", n_iter=5, random_state=0).fit(a))
    print(f"sparse CSR {m} x {n}, {a.nnz} non-zeros, k = {k} (n_iter = 5)")
    line("TruncatedSVD vs sklearn TruncatedSVD", ours, theirs, "sklearn")
    ours_s, _ = best(lambda: svdkit.svds(a, k, n_power_iter=5, threads=args.threads))
    print(f"  svdkit.svds alone: {ours_s:.3f} s; largest relative difference of the values: "
          f"{np.max(np.abs(t1.singular_values_ - t2.singular_values_) / t2.singular_values_):.2e}")


def dask_bench(args):
    import dask
    import dask.array as da
    import distributed
    import svdkit.dask as sd
    m, n = (400000, 1000) if not args.quick else (40000, 1000)
    k, p, q = 20, 10, 4
    rng = np.random.default_rng(2)
    a = rng.standard_normal((m, n))
    x = da.from_array(a, chunks=(m // 10, n))
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR)
    client = distributed.Client(cluster)
    try:
        xp = client.persist(x)
        distributed.wait(xp)
        ours, r1 = best(lambda: dask.compute(*sd.svd_compressed(xp, k, n_power_iter=q, n_oversamples=p, seed=0)))
        ours_one, _ = best(lambda: dask.compute(*sd.svd_compressed(xp, k, n_power_iter=q, n_oversamples=p, seed=0,
                                                                   threads=1)))
        ours_all, _ = best(lambda: dask.compute(*sd.svd_compressed(xp, k, n_power_iter=q, n_oversamples=p, seed=0,
                                                                   threads=0)))
        theirs, r2 = best(lambda: dask.compute(*da.linalg.svd_compressed(xp, k, n_power_iter=q, n_oversamples=p,
                                                                         seed=0)))
    finally:
        client.close()
        cluster.close()
    print(f"dask {m} x {n} in 10 row blocks, 2 worker processes, k = {k} (p = {p}, q = {q})")
    line("svd_compressed (default: the host's cores shared out) vs dask's", ours, theirs, "dask   ")
    line("svd_compressed (threads=1) vs dask's", ours_one, theirs, "dask   ")
    line("svd_compressed (threads=0: every core) vs dask's", ours_all, theirs, "dask   ")
    print(f"  largest relative difference of the values: {np.max(np.abs(r1[1] - r2[1]) / r2[1]):.2e}")


def accuracy(args):
    rng = np.random.default_rng(3)
    print("accuracy (leading values against svdkit.svd, relative; orthonormality in max(m, n) eps)")
    for m, n, decay, k, q in ((2000, 1000, 0.9, 10, 10), (1000, 2000, 0.9, 10, 10), (3000, 500, 0.5, 20, 2),
                              (5000, 300, 0.99, 10, 4)):
        a = with_spectrum(rng, m, n, decay ** np.arange(min(m, n)))
        u, s, vh = svdkit.svds(a, k, n_power_iter=q)
        full = svdkit.svd(a, compute_uv=False)[:k]
        rel = np.max(np.abs(s - full) / full)
        ou = np.max(np.abs(u.T @ u - np.eye(k))) / (max(m, n) * EPS)
        ov = np.max(np.abs(vh @ vh.T - np.eye(k))) / (max(m, n) * EPS)
        print(f"  {m} x {n}, {decay}^i, k = {k}, q = {q}: values {rel:.1e}, U {ou:.2f}, V {ov:.2f}")
    a = with_spectrum(rng, 600, 400, 0.6 ** np.arange(400))
    for tol in (1e-2, 1e-3):  # s_21 / s_1 = 3.7e-5; the estimate is about 14 times the residual
        u, s, vh = svdkit.svds(a, 20, n_power_iter=0, n_oversamples=2, tol=tol)
        res = np.linalg.norm(a - (u * s) @ vh, 2) / s[0]
        print(f"  tol {tol:g}: residual / s1 = {res:.2e} (within tol: {res <= tol})")


def bits(args):
    import dask
    import dask.array as da
    import svdkit.dask as sd
    rng = np.random.default_rng(4)
    a = random_csr(rng, 20000, 500, 200000)
    d = a.toarray()
    ref = svdkit.svds(d, 10, threads=1)

    def same(r):
        return all(np.array_equal(x, y) for x, y in zip(ref, r))

    print("bits (identical to dense on one thread?)")
    print("  threads 1-4:", all(same(svdkit.svds(d, 10, threads=t)) for t in (1, 2, 3, 4)))
    print("  CSR, CSC, int64 CSR:", all(same(svdkit.svds(x, 10)) for x in (a, a.tocsc(), sp.csr_array(
        (a.data, a.indices.astype(np.int64), a.indptr.astype(np.int64)), shape=a.shape))))
    oks = []
    for chunks in ((20000, 500), (3001, 500), ((7, 9993, 10000), 500), (4096, 123)):
        r = dask.compute(*sd.svd_compressed(da.from_array(d, chunks=chunks), 10, coerce_signs=False),
                         scheduler="threads")
        oks.append(same(r))
    print("  Dask chunkings (one block, 3001 rows, 7/9993/10000 rows, 4096 x 123):", all(oks))
    r = [dask.compute(*sd.svd_compressed(da.from_array(d, chunks=(3001, 250)), 10, coerce_signs=False),
                      scheduler=s) for s in ("synchronous", "threads", "processes")]
    print("  Dask schedulers (synchronous, threads, processes):", all(same(x) for x in r))


def out_of_core(args):
    """A matrix larger than the workers' memory: generated block by block into a stack of
    .npy files, then svd_compressed(..., compute=True) reading it from there at every pass,
    on 2 worker processes whose memory limit in all is below the matrix's size; its bits
    against svdkit.svds of the whole matrix in this process's memory."""
    import os
    import resource
    import shutil

    import dask
    import dask.array as da
    import distributed
    import svdkit.dask as sd

    m, n = (400000, 1000) if not args.quick else (100000, 1000)
    chunk, k, limit = 10000, 20, args.memory_limit
    root = args.out_of_core
    shutil.rmtree(root, ignore_errors=True)
    x = da.random.RandomState(5).standard_normal((m, n), chunks=(chunk, n))
    # Columns scaled by 0.9^j: singular values near sqrt(m)·0.9^j, decaying.
    x = x * da.from_array(0.9 ** np.arange(n), chunks=n)

    def cluster():
        return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                        memory_limit=limit, dashboard_address=None,
                                        silence_logs=logging.ERROR)

    with cluster() as c, distributed.Client(c) as client:
        sd.to_npy_stacks(root, {"a": x}, scheduler=client)
    size = sum(os.path.getsize(os.path.join(root, "a", f)) for f in os.listdir(os.path.join(root, "a")))
    results = {}
    for name, run in (("svdkit.dask.svd_compressed", lambda a: sd.svd_compressed(
                          a, k, compute=True, coerce_signs=False)),
                      ("dask.array.linalg.svd_compressed", lambda a: da.linalg.svd_compressed(
                          a, k, compute=True, seed=0, n_power_iter=4, n_oversamples=10))):
        # A fresh cluster for each, so that the peak memory is this computation's.
        with cluster() as c, distributed.Client(c) as client:
            a = da.from_npy_stack(os.path.join(root, "a"))
            t = time.perf_counter()
            r = client.compute(list(run(a)), sync=True)
            t = time.perf_counter() - t
            peak = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
            total = sum(w.memory_limit for w in c.scheduler.workers.values())
        results[name] = r
        print(f"  {name:<34} {t:7.1f} s; workers' peak resident "
              + ", ".join(f"{p / 1e9:.2f}" for p in peak.values()) + " GB")
    print(f"out of core: {m} x {n} ({size / 1e9:.2f} GB in {m // chunk} .npy row blocks), k = {k}, "
          f"2 workers of memory limit {total / 1e9:.2f} GB in all (above)")
    whole = np.concatenate([np.load(os.path.join(root, "a", f"{i}.npy")) for i in range(m // chunk)])
    ref = svdkit.svds(whole, k)
    got = results["svdkit.dask.svd_compressed"]
    print("  svdkit: the bits of svdkit.svds of the whole matrix in memory:",
          all(np.array_equal(g, w) for g, w in zip(got, ref)))
    theirs = results["dask.array.linalg.svd_compressed"][1]
    print(f"  largest relative difference of the values from Dask's: {np.max(np.abs(got[1] - theirs) / theirs):.2e}")
    shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--only", action="append", choices=["dense", "sparse", "dask", "accuracy", "bits"])
    ap.add_argument("--out-of-core", metavar="DIR",
                    help="instead: svd_compressed of a matrix larger than the workers' memory, through DIR")
    ap.add_argument("--memory-limit", default="1GB", help="per worker, for --out-of-core")
    args = ap.parse_args()
    if args.out_of_core:
        return out_of_core(args)
    runs = {"dense": dense, "sparse": sparse, "dask": dask_bench, "accuracy": accuracy, "bits": bits}
    for name in args.only or list(runs):
        runs[name](args)


if __name__ == "__main__":
    main()
