"""The top k singular triplets of a dense or sparse matrix: ``svdkit.svds``.

Argument handling only: the method runs in the C++ library (``svdkit::svds``), which reads
NumPy arrays and scipy.sparse CSR/CSC arrays in place.
"""

import os
import warnings

import numpy as np

from . import _linalg, _svdkit

__all__ = ["svds"]

_f64 = np.dtype(np.float64)
_f32 = np.dtype(np.float32)
_SEED_MAX = 2**64 - 1
# Jobs above this many bytes are checked against the memory available first.
_CHECKED_BYTES = 256 << 20


# Integer arguments: an integer in [low, high], TypeError or ValueError naming it otherwise.
_index = _linalg._int_option


def _options(n_oversamples, n_power_iter, tol, seed, threads):
    p = _index("n_oversamples", n_oversamples, 0, 2**62)
    q = _index("n_power_iter", n_power_iter, 0)
    s = _index("seed", seed, 0, _SEED_MAX)
    t = 0 if threads is None else _index("threads", threads, 0)
    if tol is not None:
        tol = float(tol)
        if not (tol > 0 and np.isfinite(tol)):
            raise ValueError(f"tol must be a positive finite number or None, not {tol!r}")
    return p, q, tol, s, t


def _available_bytes():
    """MemAvailable of /proc/meminfo, or the free physical pages; None when unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _gib(b):
    return f"{b / 2**30:.2f} GiB"


def check_memory(needed, what):
    """Raises MemoryError when a job of `needed` bytes cannot fit in the memory available."""
    if needed < _CHECKED_BYTES:
        return
    avail = _available_bytes()
    if avail is not None and needed > avail:
        raise MemoryError(f"{what} needs about {_gib(needed)} of working memory ({needed} bytes), more "
                          f"than the {_gib(avail)} available")


def _warn_large_k(k, m, n, stacklevel):
    if 2 * k >= min(m, n):
        warnings.warn(f"k={k} is at least half of min(M, N)={min(m, n)}: the full decomposition "
                      "(svdkit.svd) is the better tool here", RuntimeWarning, stacklevel=stacklevel + 1)


def _is_sparse(a):
    try:
        import scipy.sparse as sp
    except ImportError:
        return False
    return sp.issparse(a)


def _sparse_operands(a):
    """CSR or CSC arrays in canonical form with float64 data: a's own arrays when they are
    (read in place), else a sparse copy (other formats to CSR; duplicates summed and
    indices sorted by scipy; other dtypes converted). Never densified."""
    if a.dtype.kind == "c":
        raise TypeError(f"array type {a.dtype} is not supported: svdkit decomposes real matrices only")
    if a.dtype.kind not in "fbiu":
        raise TypeError(f"array type {a.dtype} is unsupported")
    if a.format not in ("csr", "csc"):
        a = a.tocsr()
    if a.dtype != _f64:
        a = a.astype(_f64)
    if not a.has_canonical_format:
        a = a.copy()
        a.sum_duplicates()
    indptr, indices = a.indptr, a.indices
    if indptr.dtype != indices.dtype or indptr.dtype not in (np.int32, np.int64):
        indptr, indices = indptr.astype(np.int64), indices.astype(np.int64)
    return (a.format == "csr", np.ascontiguousarray(indptr), np.ascontiguousarray(indices),
            np.ascontiguousarray(a.data))


def svds(a, k, *, n_oversamples=10, n_power_iter=4, tol=None, seed=0, threads=None):
    """The `k` largest singular triplets of a dense or sparse matrix, ``a ≈ u @ diag(s) @ vh``.

    A randomized range finder with power iterations: ``Q = orth(A Ω)`` for a test matrix
    Ω of ``k + n_oversamples`` columns, `n_power_iter` times ``Q = orth(A orth(Aᵀ Q))``,
    then the SVD of the small projected matrix by svdkit's own decomposition. The results
    are fixed to the last bit: the same for every thread count and machine, and the same
    whether `a` is a NumPy array or a scipy.sparse CSR or CSC matrix (entries not stored
    count as +0), with int32 or int64 indices.

    Parameters
    ----------
    a : (M, N) array_like or scipy.sparse matrix/array
        A real matrix. Sparse CSR and CSC input is read in place, never densified; other
        sparse formats are converted to CSR (a sparse copy), non-canonical ones (unsorted
        or duplicate indices) are copied and made canonical by scipy (duplicates summed).
        float32 input is computed in double precision and returned as float32.
    k : int
        Number of triplets, ``1 <= k <= min(M, N)``. From ``min(M, N) / 2`` on a
        RuntimeWarning says that :func:`svdkit.svd` is the better tool.
    n_oversamples : int, keyword-only
        Extra columns of the test matrix (default 10); ``k + n_oversamples`` is capped at
        ``min(M, N)``.
    n_power_iter : int, keyword-only
        Power iterations (default 4), each re-orthonormalised. More help when the
        spectrum decays slowly.
    tol : float or None, keyword-only
        None (default): exactly `n_power_iter` iterations. A float t: after them, and
        after each further one (up to 32 iterations in all), the estimate
        ``est = 10·√2·max‖(A − U diag(s) Vᵀ) w_i‖`` over ten fresh test vectors w_i
        uniform on [-1, 1] is formed, and iteration stops once ``est <= t·s[0]``. `est`
        bounds the spectral norm of the residual from above except with probability at
        most 1e-10. A RuntimeWarning says when the limit is reached first.
    seed : int, keyword-only
        Seed of the counter-based test matrix (default 0), ``0 <= seed < 2**64``: entry
        (i, j) is a fixed function of (seed, i, j), so results are reproducible.
    threads : int or None, keyword-only
        Most threads the library may use; None (default) or 0: every processor this
        process may use. Results do not depend on it.

    Returns
    -------
    u : (M, k) ndarray
        Left singular vectors, orthonormal columns.
    s : (k,) ndarray
        The singular values in decreasing order.
    vh : (k, N) ndarray
        Right singular vectors as rows (Vᵀ), as :func:`numpy.linalg.svd` returns them.

    Raises
    ------
    ValueError
        For `k` out of range, bad options, or a sparse structure the library rejects
        (index pointers decreasing, indices out of range).
    LinAlgError
        For NaN or infinity in `a` (the first in row-major order named by ``row`` and
        ``col``, for sparse input too).
    MemoryError
        Before the work, when its working memory (about ``8·(3M + 4N)·(k + p)`` bytes,
        as the library counts it) exceeds the memory available.

    Notes
    -----
    Differences from :func:`scipy.sparse.linalg.svds`: the values come in decreasing order
    (scipy's ascend) with `u`'s columns and `vh`'s rows in the same order; the method is
    randomized with a fixed seed rather than ARPACK/LOBPCG, so its accuracy is that of
    the range finder (`n_power_iter`, `tol`) rather than a convergence tolerance; `k`
    may equal ``min(M, N)``; there is no `which`, `v0`, `maxiter` or `solver`. The
    signature and results follow :func:`sklearn.utils.extmath.randomized_svd` (`u`, `s`,
    `vh`; `n_oversamples`, `n_power_iter`), with re-orthonormalisation at every step.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, svdkit
    >>> a = sp.random(2000, 300, density=0.01, format="csr", random_state=0)
    >>> u, s, vh = svdkit.svds(a, 5)
    >>> bool(np.all(s[:-1] >= s[1:]))
    True
    >>> u2, s2, vh2 = svdkit.svds(a.toarray(), 5)   # the same bits held dense
    >>> bool(np.array_equal(s, s2) and np.array_equal(u, u2))
    True
    """
    return _svds(a, k, n_oversamples, n_power_iter, tol, seed, threads, True)


def _svds(a, k, n_oversamples, n_power_iter, tol, seed, threads, warn_large_k):
    """svds; warn_large_k False for callers whose k is a choice of another kind (an
    estimator's n_components)."""
    k = _index("k", k, -2**62, 2**62)
    p, q, tol, seed, t = _options(n_oversamples, n_power_iter, tol, seed, threads)
    if _is_sparse(a):
        m, n = a.shape
        single = a.dtype == _f32
        if 1 <= k <= min(m, n):
            check_memory(_svdkit.svds_bytes(m, n, k, p, t) + 16 * a.nnz + 8 * (max(m, n) + 1),
                         f"svds of a {m} x {n} sparse matrix (k={k})")
            if warn_large_k:
                _warn_large_k(k, m, n, 3)
        csr, indptr, indices, data = _sparse_operands(a)
        u, s, vh, info = _svdkit.svds_sparse(indptr, indices, data, m, n, csr, k, p, q, tol, seed, t, "fast")
    else:
        if type(a).__module__.startswith("dask"):
            raise TypeError("svdkit.svds takes in-memory arrays; use svdkit.dask.svd_compressed for "
                            "Dask arrays")
        arr = np.asarray(a)
        if arr.ndim != 2:
            raise ValueError(f"a must be two-dimensional, not {arr.ndim}-dimensional")
        if arr.dtype.kind == "c":
            raise TypeError(f"array type {arr.dtype} is not supported: svdkit decomposes real "
                            "matrices only")
        if arr.dtype.kind not in "fbiu" or (arr.dtype.kind == "f" and arr.dtype.itemsize not in (4, 8)):
            raise TypeError(f"array type {arr.dtype} is unsupported")
        single = arr.dtype == _f32
        m, n = arr.shape
        if 1 <= k <= min(m, n):
            check_memory(_svdkit.svds_bytes(m, n, k, p, t), f"svds of a {m} x {n} matrix (k={k})")
            if warn_large_k:
                _warn_large_k(k, m, n, 3)
        if arr.dtype != _f64:
            arr = arr.astype(_f64)
        u, s, vh, info = _svdkit.svds_dense(arr, k, p, q, tol, seed, t, "fast")
    if tol is not None and not info["converged"]:
        warnings.warn(f"svds: the error estimate {info['error_estimate']:.3g} did not reach "
                      f"tol * s[0] = {tol * s[0]:.3g} within {info['power_iterations']} power "
                      "iterations", RuntimeWarning, stacklevel=3)
    if single:
        return u.astype(_f32), s.astype(_f32), vh.astype(_f32)
    return u, s, vh


def _product(a, x, threads=None):
    """a @ x by the library's product (one fused multiply-add chain per entry over the
    column index ascending), for a dense or scipy.sparse `a` and a dense `x`: the same bits
    whether `a` is held dense, CSR or CSC."""
    t = 0 if threads is None else threads
    x = np.asarray(x, dtype=_f64)
    if _is_sparse(a):
        csr, indptr, indices, data = _sparse_operands(a)
        return _svdkit.svds_sparse_product(indptr, indices, data, a.shape[0], a.shape[1], csr, x, t)
    return _svdkit.svds_product(np.asarray(a, dtype=_f64), x, None, t)
