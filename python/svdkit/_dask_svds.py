"""svdkit.dask.svd_compressed: the top k triplets of a Dask array, with the bits of the
in-memory ``svdkit.svds`` however the array is chunked.

Dask schedules, the library computes: every task is one of the library's pieces of the
method (``svdkit::svds_*``), the same routines the in-memory call runs, composed so that
every sum has the order of the in-memory one:

* Y = A·X (sums over columns): one fused multiply-add chain per entry over the column
  index ascending, continued from one column chunk to the next in order (a chain of
  tasks along each row block).
* Z = Aᵀ·Y (sums over rows): partial products over fixed global row tiles of
  ``svdkit._svdkit.svds_row_tile`` (4096) rows, folded in tile order: the whole tiles of a
  row block in one task where the block lies, a tile split between blocks as a chain of
  tasks over its pieces (the chain of each entry continued from piece to piece), so any
  row chunking gives the same tiles and A is never rechunked.
* orth(Y): Y (M x (k + p), small next to A) rechunked to blocks of whole tiles (the
  boundaries rounded to the nearest multiple of 4096), the tiles' QR factors there, their
  stacked R factors factored once more in one task, each tile's rows of Q formed where
  they lie, Q rechunked back to A's row blocks. Z and the small matrices are held whole
  (N x (k + p)).
* The SVD of the small R by ``svdkit.svd``; U and V block by block.

Hence the bits do not depend on the row chunking, the column chunking, the scheduler or
the number of workers: they are those of ``svdkit.svds(a.compute(), k, ...)``.
"""

import operator
import os
import warnings

import dask
import dask.array as da
import numpy as np
from dask.base import wait

from . import _svdkit
from ._svdkit import LinAlgError
from ._svds import _index, _is_sparse, _warn_large_k, check_memory

__all__ = ["svd_compressed"]

_T = _svdkit.svds_row_tile


def _aligned_rows(chunks, m):
    """Row chunks whose boundaries are multiples of the tile (the last ends at m)."""
    bounds = np.cumsum((0,) + tuple(chunks))
    new = sorted({0, m} | {min(m, int(round(b / _T)) * _T) for b in bounds[1:-1]})
    return tuple(int(b - a) for a, b in zip(new[:-1], new[1:]) if b > a)


_SPARSE_BLOCKS = ("svd_compressed reads dense blocks; this array's blocks are scipy.sparse matrices. "
                  "Call svdkit.svds on the whole matrix (scipy.sparse CSR or CSC, read in place, "
                  "never densified) when it fits in memory, or densify the blocks "
                  "(a.map_blocks(lambda b: b.toarray(), dtype=float)) when they do")


def _dense(a):
    """A block as float64 NumPy; a sparse block (the array's meta said dense) is refused
    where it is met."""
    if _is_sparse(a):
        raise TypeError(_SPARSE_BLOCKS)
    return np.asarray(a, dtype=np.float64)


_host_share = {}


def _task_threads(threads):
    """The library's threads for a task: `threads` when given; for None, in a Dask
    distributed worker, this host's cores divided among the threads of all the workers on
    it (looked up once per worker process), else 1 (the local schedulers run a task per
    core already)."""
    if threads is not None:
        return threads
    try:
        from distributed import get_worker
        w = get_worker()
    except Exception:
        return 1
    if w.address not in _host_share:
        share = 1
        try:
            from distributed import get_client
            host = w.address.rsplit(":", 1)[0]
            total = sum(d.get("nthreads", 1) for addr, d in get_client().scheduler_info()["workers"].items()
                        if addr.rsplit(":", 1)[0] == host)
            cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
            share = max(1, cores // max(1, total))
        except Exception:
            pass
        _host_share[w.address] = share
    return _host_share[w.address]


# Tasks: each one library call.

def _test_block(seed, col0, rows, l):
    return _svdkit.svds_test_matrix(seed, 0, col0, 0, rows, l)


def _product(a, x, y, threads, scale=0):
    return _svdkit.svds_product(_dense(a), x, y, _task_threads(threads), scale)


def _measure(a):
    """(largest, smallest non-zero, finite) of the block's magnitudes, one pass."""
    return _svdkit.svds_measure(_dense(a))


def _exponent(*gs):
    """svds's range exponent from the blocks' magnitudes (0 when some block is not finite:
    its first product names the entry)."""
    if not all(g[2] for g in gs):
        return 0
    small = [g[1] for g in gs if g[1] > 0]
    return _svdkit.svds_scale_exponent(max(g[0] for g in gs), min(small) if small else 0.0)


def _checked_product(a, x, y, threads, block, r0, c0, finite, scale):
    """The first pass's product, the block checked: NaN or infinity (which its measure
    found: `finite` false) is named by its first position in the block (row-major), in the
    whole array's coordinates."""
    a = _dense(a)
    bad = None if finite else ~np.isfinite(a)
    if bad is not None and bad.any():
        i, j = (int(t) for t in np.argwhere(bad)[0])
        v = float(a[i, j])
        kind = "nan" if np.isnan(v) else ("inf" if v > 0 else "-inf")
        err = LinAlgError(f"block {block}: non-finite value ({kind}) in A at row {r0 + i}, column {c0 + j}")
        err.code, err.operand, err.row, err.col, err.value, err.block = (
            "non-finite input", "A", r0 + i, c0 + j, v, block)
        raise err
    return _product(a, x, y, threads, scale)


def _partials_fold(z, a, y, n, threads, scale=0):
    p = _svdkit.svds_tile_partials(_dense(a), y, _task_threads(threads), scale)
    return _svdkit.svds_fold(z, p, n)


def _fold_items(r_starts, m):
    """The row tiles in order as the fold takes them: ("tiles", b, r0, r1) for the whole
    tiles of block b in its local rows [r0, r1), ("pieces", [(b, r0, r1), ...]) for a tile
    split between blocks, its pieces in row order."""
    items = []
    nb = len(r_starts) - 1
    t, ntiles = 0, -(-m // _T)
    b = 0
    while t < ntiles:
        t0, t1 = t * _T, min(m, (t + 1) * _T)
        while r_starts[b + 1] <= t0:
            b += 1
        if r_starts[b] <= t0 and t1 <= r_starts[b + 1]:
            end = t
            while end + 1 < ntiles and min(m, (end + 2) * _T) <= r_starts[b + 1]:
                end += 1
            items.append(("tiles", b, t0 - r_starts[b], min(m, (end + 1) * _T) - r_starts[b]))
            t = end + 1
            continue
        pieces = []
        for c in range(b, nb):
            lo, hi = max(t0, r_starts[c]), min(t1, r_starts[c + 1])
            if lo < hi:
                pieces.append((c, lo - r_starts[c], hi - r_starts[c]))
            if r_starts[c + 1] >= t1:
                break
        items.append(("pieces", pieces))
        t += 1
    return items


def _tile_partials_rows(a, y, r0, r1, threads, scale):
    a = _dense(a)
    return _svdkit.svds_tile_partials(a[r0:r1], y[r0:r1], _task_threads(threads), scale)


def _piece_partial(a, y, r0, r1, p, threads, scale):
    """The partial of a tile's piece (rows [r0, r1) of the block), continuing the chain of
    the tile's earlier pieces from p: A_pieceᵀ Y_piece by the library's product."""
    a = _dense(a)
    return _svdkit.svds_product(a[r0:r1].T, y[r0:r1], p, _task_threads(threads), scale)


def _fold(z, n, *ps):
    """z folded with the partials of consecutive fold items, in their order."""
    for p in ps:
        z = _svdkit.svds_fold(z, p, n)
    return z


def _gather_rows(pieces, *parts):
    """Rows [lo, hi) of each part in turn, stacked: one block of a re-blocking."""
    return np.concatenate([part[lo:hi] for part, (lo, hi) in zip(parts, pieces)], axis=0)


# Bytes of partials one fold task takes at a time: the folds run in tile order, one after
# the other, so fewer and larger fold tasks mean fewer round trips through the scheduler.
_FOLD_BYTES = 64 << 20


def _tile_factor(y):
    return _svdkit.svds_tile_factor(y, True)


def _stack_q(rs, l):
    stack = np.vstack(rs)
    fact, tf, r, sign = _svdkit.svds_tile_factor(stack, False)
    qs = _svdkit.svds_tile_q(fact, False, tf, sign, np.eye(l))
    return qs, r


def _tile_q(factor, qs_r, t0, t1, l):
    fact, tf, _, sign = factor
    return _svdkit.svds_tile_q(fact, True, tf, sign, qs_r[0][t0 * l:t1 * l])


def _orth_whole(parts, threads):
    q, r = _svdkit.svds_orth(np.vstack(parts), _task_threads(threads))
    return q, r


def _rows(x, r0, r1):
    return x[r0:r1]


def _small_svd(r, k, scale):
    """The small SVD; the values multiplied back by 2^scale (the range scaling)."""
    from ._linalg import svd
    u_r, s, vh_r = svd(r, full_matrices=False)
    return u_r[:, :k].copy(), np.ldexp(s[:k], scale), vh_r[:k].T.copy()


def _first(x):
    return x[0]


def _take(x, i):
    return x[i]


def _sign_sums(z, v, n, threads):
    ones = np.ones((v.shape[0], 1))
    return _partials_fold(z, v, ones, n, threads)


def _flip(x, sums, axis):
    signs = np.where(sums[:, 0] >= 0, 1.0, -1.0)
    return x * (signs[None, :] if axis == 1 else signs[:, None])


def svd_compressed(a, k, iterator="power", n_power_iter=4, n_oversamples=10, seed=0, compute=False,
                   coerce_signs=True, *, threads=None):
    """The `k` largest singular triplets of a Dask array by a randomized range finder.

    :func:`dask.array.linalg.svd_compressed`'s interface over svdkit's method
    (:func:`svdkit.svds`): the results have the bits of ``svdkit.svds(a.compute(), k,
    n_oversamples=..., n_power_iter=..., seed=...)`` (with `coerce_signs` applied),
    whatever the chunking of `a` along its rows and columns, the scheduler and the number
    of workers.

    Parameters
    ----------
    a : (M, N) dask.array.Array or array_like
        A real matrix, chunked along its rows, or its rows and columns, any sizes.
    k : int
        Number of triplets, ``1 <= k <= min(M, N)``; a RuntimeWarning from
        ``min(M, N) / 2`` on.
    iterator : {"power", "QR"}
        Accepted for compatibility; svdkit re-orthonormalises at every step of the power
        iteration whichever is given.
    n_power_iter : int
        Power iterations (default 4, svdkit's default; Dask's is 0).
    n_oversamples : int
        Extra columns of the test matrix (default 10).
    seed : int
        Seed of svdkit's counter-based test matrix (default 0, so results are
        reproducible; Dask's default None draws a random one, and Dask also accepts a
        RandomState: here only a non-negative integer is).
    compute : bool
        As Dask's: True computes (persists) the results of every pass over `a` and waits
        for them before the next pass, so that the input is read (computed) again at each
        pass and none of its blocks is held from one pass to the next: the mode for an
        array larger than the workers' memory (read from storage, or cheap to generate
        again). False (default): one graph, in which the blocks stay in memory from the
        first pass to the last. The results are the same.
    coerce_signs : bool
        As Dask's (default True): each pair of singular vectors is negated where the sum
        of the row of `v` is negative. The sums are formed by the library in a fixed
        order (row tiles over N), so the choice does not depend on the chunking.
    threads : int or None, keyword-only
        Threads of the library per task; the bits do not depend on them. None (default):
        on a distributed cluster, the cores of a worker's host shared out among all the
        worker threads on that host, each of which runs a task at a time (2 workers of one
        thread on 15 cores: 7 each; 15 of one thread: 1 each), so that the host is used
        without oversubscribing it; under Dask's local schedulers 1, since they already
        run a task per core. 0: every core for each task; n > 0: n.

    Returns
    -------
    u : (M, k) dask.array.Array
        Left singular vectors, chunked like `a`'s rows.
    s : (k,) dask.array.Array
        Singular values, decreasing.
    v : (k, N) dask.array.Array
        Right singular vectors as rows (Vᵀ), chunked like `a`'s columns.

    Raises
    ------
    ValueError
        For `k` or options out of range, or an array that is not 2-D.
    TypeError
        For a complex array, a seed that is not an integer, or an array whose blocks are
        scipy.sparse matrices (the message says what to do instead: ``svdkit.svds`` of
        the whole sparse matrix, or dense blocks).
    MemoryError
        Before building the graph, when the method's whole arrays (Z and the small
        matrices, about ``8·4·N·(k + p)`` bytes in one task) exceed the memory available.
    svdkit.LinAlgError
        When the graph is computed, for NaN or infinity in `a` (raised by the task that
        meets it).
    """
    a = da.asarray(a)
    if _is_sparse(a._meta):
        raise TypeError(_SPARSE_BLOCKS)
    if a.ndim != 2:
        raise ValueError(f"a must be two-dimensional, not {a.ndim}-dimensional")
    if a.dtype.kind == "c":
        raise TypeError("complex arrays are not supported: svdkit decomposes real matrices only")
    if iterator not in ("power", "QR"):
        raise ValueError(f"iterator must be 'power' or 'QR', not {iterator!r}")
    if seed is None or not isinstance(seed, (int, np.integer)):
        raise TypeError("seed must be a non-negative integer (svdkit's test matrix is counter-based; "
                        f"default 0), not {type(seed).__name__}")
    seed = _index("seed", seed, 0, 2**64 - 1)
    m, n = a.shape
    k = _index("k", k, -2**62, 2**62)
    if not 1 <= k <= min(m, n):
        raise ValueError(f"k must be between 1 and min(m, n) = {min(m, n)} for a {m} x {n} matrix, not {k}")
    p = _index("n_oversamples", n_oversamples, 0, 2**62)
    q = _index("n_power_iter", n_power_iter, 0)
    if threads is not None:
        threads = _index("threads", threads, 0)
    _warn_large_k(k, m, n, 2)
    l = min(k + p, m, n)
    check_memory(8 * (4 * n * l + 4 * min(m, _T) * l + 10 * l * l), f"svd_compressed of a {m} x {n} array (k={k})")

    if a.dtype != np.float64:
        a = a.astype(np.float64)
    blocks = a.to_delayed()
    nb, nc = blocks.shape
    r_starts = [int(x) for x in np.cumsum((0,) + a.chunks[0])]
    c_starts = [int(x) for x in np.cumsum((0,) + a.chunks[1])]
    # The tile-tree QR's blocks: Y and Q (M x l, small next to A) rechunked to whole tiles.
    rows_al = _aligned_rows(a.chunks[0], m)
    al_starts = [int(x) for x in np.cumsum((0,) + rows_al)]
    tiles = [(al_starts[b] // _T, -(-al_starts[b + 1] // _T)) for b in range(len(rows_al))]
    fold_items = _fold_items(r_starts, m)
    delayed = dask.delayed

    def rechunk_rows(parts, from_rows, to_rows):
        """Row blocks of sizes to_rows from row blocks of sizes from_rows (M x l): one task
        per new block, taking the old blocks it overlaps."""
        if tuple(from_rows) == tuple(to_rows):
            return parts
        src = np.cumsum((0,) + tuple(from_rows))
        out, s0 = [], 0
        for r in to_rows:
            s1 = s0 + r
            first = int(np.searchsorted(src, s0, side="right")) - 1
            ids, pieces = [], []
            i = first
            while i < len(parts) and src[i] < s1:
                lo, hi = max(s0, src[i]) - src[i], min(s1, src[i + 1]) - src[i]
                if hi > lo:
                    ids.append(i)
                    pieces.append((int(lo), int(hi)))
                i += 1
            if len(ids) == 1 and pieces[0] == (0, int(src[ids[0] + 1] - src[ids[0]])):
                out.append(parts[ids[0]])
            else:
                out.append(delayed(_gather_rows, pure=True)(pieces, *[parts[i] for i in ids]))
            s0 = s1
        return out

    def times(xs, check=False):
        """Row blocks of A·X for X given by column chunks: a chain along each row block."""
        out = []
        for b in range(nb):
            y = None
            for d in range(nc):
                if check:
                    y = delayed(_checked_product, pure=True)(blocks[b, d], xs[d], y, threads, (b, d),
                                                             int(r_starts[b]), int(c_starts[d]),
                                                             finite[b][d], scale)
                else:
                    y = delayed(_product, pure=True)(blocks[b, d], xs[d], y, threads, scale)
            out.append(y)
        return out

    def orth(ys):
        """Q by A's row blocks from Y by A's row blocks, through tile-aligned blocks."""
        ys = rechunk_rows(ys, a.chunks[0], rows_al)
        factors = [delayed(_tile_factor, pure=True, nout=4)(y) for y in ys]
        # Only the small R factors travel to the stack's task; the factored tiles stay put.
        rs = [delayed(_take, pure=True)(f, 2) for f in factors]
        qs_r = delayed(_stack_q, pure=True, nout=2)(rs, l)
        qs = [delayed(_tile_q, pure=True)(f, qs_r, t0, t1, l) for f, (t0, t1) in zip(factors, tiles)]
        return rechunk_rows(qs, rows_al, a.chunks[0])

    def ttimes_orth(qb):
        """Q_z (N x l, whole) and R of orth(Aᵀ·Q), Q given by A's row blocks: per column
        chunk the partials of the row tiles (a block's whole tiles in one task, a tile split
        between blocks as a chain of pieces) folded in tile order, then the whole N x l
        matrix factored in one task."""
        zs = []
        for d in range(nc):
            n_d = int(a.chunks[1][d])
            z, group, held = None, [], 0
            for item in fold_items:
                if item[0] == "tiles":
                    _, b, r0, r1 = item
                    p_ = delayed(_tile_partials_rows, pure=True)(blocks[b, d], qb[b], r0, r1, threads, scale)
                    size = -(-(r1 - r0) // _T) * n_d * l * 8
                else:
                    p_ = None
                    for b, r0, r1 in item[1]:
                        p_ = delayed(_piece_partial, pure=True)(blocks[b, d], qb[b], r0, r1, p_, threads,
                                                                scale)
                    size = n_d * l * 8
                if group and held + size > _FOLD_BYTES:
                    z = delayed(_fold, pure=True)(z, n_d, *group)
                    group, held = [], 0
                group.append(p_)
                held += size
            zs.append(delayed(_fold, pure=True)(z, n_d, *group))
        qz_r = delayed(_orth_whole, pure=True, nout=2)(zs, threads)
        return delayed(_first, pure=True)(qz_r), delayed(_take, pure=True)(qz_r, 1)

    def split_columns(whole):
        return [delayed(_rows, pure=True)(whole, int(c_starts[d]), int(c_starts[d + 1])) for d in range(nc)]

    def persist(*xs):
        """compute=True: the results of one pass over A computed, and waited for, before the
        next pass is built on them. Every pass reads A's blocks anew and only its own
        results outlive it, so that no block is held from one pass to the next and A need
        not fit in the workers' memory. (Without the wait, the next graph reaches the
        distributed scheduler while the blocks of the last are still in memory, and it
        keeps them for the new tasks that share their keys.)"""
        if not compute:
            return list(xs)
        out = dask.persist(*xs)
        wait(list(out))
        return list(out)

    # The range scaling of svds: every block measured (and checked) once, the exponent
    # from all of them, applied where the products load A's entries.
    # (Persisted values are single arrays and numbers, not tuples: a tuple in a graph
    # reads as a task.)
    measures = [delayed(_measure, pure=True)(blocks[b, d]) for b in range(nb) for d in range(nc)]
    *finite, scale = persist(*[delayed(_take, pure=True)(g, 2) for g in measures],
                             delayed(_exponent, pure=True)(*measures))
    finite = [finite[b * nc:(b + 1) * nc] for b in range(nb)]
    omega = [delayed(_test_block, pure=True)(seed, int(c_starts[d]), int(a.chunks[1][d]), l) for d in range(nc)]
    qb = persist(*orth(times(omega, check=True)))
    for _ in range(q):
        qz = split_columns(persist(*ttimes_orth(qb))[0])
        qb = persist(*orth(times(qz)))
    qz_whole, r = persist(*ttimes_orth(qb))
    small = delayed(_small_svd, pure=True, nout=3)(r, k, scale)
    u_r, s, v_r = small[0], small[1], small[2]
    qz = split_columns(qz_whole)
    # U = Q V_R[:, :k] and V = Q_z U_R[:, :k], rows independent.
    ub = [delayed(_product, pure=True)(x, v_r, None, threads) for x in qb]
    vb = [delayed(_product, pure=True)(x, u_r, None, threads) for x in qz]
    if coerce_signs:
        # Column sums of V by row tiles over N: V rechunked to tile-aligned rows in one task.
        vwhole = delayed(np.vstack, pure=True)(vb)
        sums = delayed(_sign_sums, pure=True)(None, vwhole, k, threads)
        ub = [delayed(_flip, pure=True)(x, sums, 1) for x in ub]
        vb = [delayed(_flip, pure=True)(x, sums, 1) for x in vb]
    u = da.concatenate([da.from_delayed(x, (int(a.chunks[0][b]), k), dtype=np.float64) for b, x in enumerate(ub)],
                       axis=0)
    v = da.concatenate([da.from_delayed(x, (int(a.chunks[1][d]), k), dtype=np.float64).T for d, x in enumerate(vb)],
                       axis=1)
    s = da.from_delayed(s, (k,), dtype=np.float64)
    return u, s, v
