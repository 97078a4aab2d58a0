"""svdkit on Dask: decompositions of arrays that outgrow one machine.

Dask schedules, svdkit computes. Two layouts are supported:

* **Batches** ``(..., M, N)`` whose last two axes are each one chunk: every block of
  matrices is decomposed where it lies, by the C++ library, and the results are Dask
  arrays chunked like the input along the leading axes. Each matrix's results are
  computed alone, so their bits are those of ``svdkit.svd(x.compute())`` whatever the
  chunking, the scheduler (threads, processes, distributed) and the number of workers.
  When a matrix axis is split, the blocks are rechunked to whole matrices with a
  :class:`LayoutWarning` (a rechunk moves data between workers, so say
  ``x.rechunk({-2: -1, -1: -1})`` yourself to silence it).

* **Tall and skinny** ``(M, N)`` chunked along the rows only (M >= N): the R factor comes
  from a reduction tree of the library's Householder QR factorisations, its SVD from the
  library, and U block by block as ``Q_block · Q_tree · U_R``, every product formed by the
  library in a fixed order. Under ``algorithm="blocked"`` every node of the tree is the
  library's blocked QR and the final R is decomposed by the blocked SVD; under
  ``"classic"`` (the default) both are the classic ones. The tree's shape is fixed by the row chunks and
  ``split_every``, so for a given chunking the bits are the same on every run, scheduler
  and worker count; another chunking rounds differently (see the README). A matrix split
  only along its columns (M < N, short and fat) is decomposed as its transpose.

Nothing here schedules, retries or moves data: Dask does (a lost worker's tasks are rerun
by Dask, and being deterministic they give the same bits again).

Errors: a block with NaN or infinity raises :class:`svdkit.LinAlgError` naming the block
(its index in the block grid, and the matrix or row in the whole array). Bad layouts (a
2-D array chunked along both axes, full_matrices=True on a tall-and-skinny array) raise
ValueError with the fix.

Dask is needed only by this module: ``import svdkit`` does not import it.
"""

import operator
import os
import pickle
import warnings

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
from dask.utils import apply

from . import _linalg, _svdkit
from ._svdkit import LinAlgError
from ._dask_svds import svd_compressed

__all__ = ["svd", "lstsq", "pinv", "matrix_rank", "to_npy_stacks", "LayoutWarning", "svd_compressed"]


class LayoutWarning(UserWarning):
    """A matrix axis of a batch was split across chunks and has been rechunked."""


# --------------------------------------------------------------------------------------
# Errors naming the block

def _located(e, block_id, location):
    """svdkit.LinAlgError `e` raised on one block, as a new LinAlgError whose message and
    attributes name the block and the failing matrix (batch) or row (tall matrix) in the
    whole array."""
    where = ", ".join(f"{a}:{b}" for a, b in location)
    extra = ""
    attrs = {a: getattr(e, a) for a in ("code", "operand", "row", "col", "value")
             if hasattr(e, a)}
    index = getattr(e, "index", None)
    if len(location) > 2 and index is not None:
        local = index if isinstance(index, tuple) else (index,)
        g = tuple(start + i for (start, _), i in zip(location, local))
        attrs["index"] = g
        extra = f"; matrix {g if len(g) > 1 else g[0]} of the whole stack"
    elif len(location) == 2 and attrs.get("row", -1) >= 0:
        attrs["row"] = location[0][0] + attrs["row"]
        extra = f"; row {attrs['row']}, column {attrs['col']} of the whole matrix"
    err = LinAlgError(f"block {tuple(block_id)} (elements [{where}]): {e}{extra}")
    for name, value in attrs.items():
        setattr(err, name, value)
    err.block = tuple(block_id)
    return err


def _call_on_block(func, block_id, location, *args, **kwargs):
    try:
        return func(*args, **kwargs)
    except LinAlgError as e:
        raise _located(e, block_id, location) from None


# --------------------------------------------------------------------------------------
# Layout

def _as_dask(x):
    if isinstance(x, da.Array):
        return x
    return da.from_array(np.asarray(x), chunks=-1)


def _check_real(x):
    # The dtype the results have (NumPy's rules, as svdkit's); TypeError for complex.
    return _linalg._real_type(np.empty((0,), x.dtype))


def _matrices(x):
    """x as a Dask array of at least two dimensions (LinAlgError, as NumPy's, otherwise)."""
    x = _as_dask(x)
    if x.ndim < 2:
        raise LinAlgError(f"{x.ndim}-dimensional array given. Array must be at least "
                          "two-dimensional")
    return x


def _whole_matrices(x):
    """x with its last two axes one chunk each (rechunked with a warning if needed)."""
    if x.numblocks[-1] == 1 and x.numblocks[-2] == 1:
        return x
    warnings.warn(
        f"svdkit.dask: the matrix axes of an array of shape {x.shape} are split into "
        f"{x.numblocks[-2]} x {x.numblocks[-1]} chunks; rechunking them to whole matrices "
        "(x.rechunk({-2: -1, -1: -1}) before the call avoids this warning)",
        LayoutWarning, stacklevel=3)
    return x.rechunk({x.ndim - 2: -1, x.ndim - 1: -1})


def _locations(chunks, idx):
    out = []
    for c, i in zip(chunks, idx):
        start = sum(c[:i])
        out.append((start, start + c[i]))
    return out


def _outputs(base, layer, dependencies, outputs):
    """Dask arrays over one layer of tasks: outputs is a list of (name, tasks, chunks,
    dtype), each a layer of its own on top of `base` (which holds `layer`)."""
    g0 = HighLevelGraph.from_collections(base, layer, dependencies=dependencies)
    arrays = []
    for name, tasks, chunks, dtype in outputs:
        layers = dict(g0.layers)
        layers[name] = tasks
        deps = dict(g0.dependencies)
        deps[name] = {base}
        arrays.append(da.Array(HighLevelGraph(layers, deps), name, chunks,
                               meta=np.empty((0,) * len(chunks), dtype)))
    return arrays


def _blockwise(func, name, x, outputs, **kwargs):
    """Runs func(block, **kwargs) on every block of x (last two axes whole). `outputs` is a
    list of (chunks_of_matrix_axes, dtype, pick): the results are Dask arrays whose chunks
    are x's leading chunks followed by the given matrix-axis chunks; pick selects the
    output from func's result (an index into a tuple, or None for the result itself)."""
    token = tokenize(func.__name__, x, kwargs)
    base = f"svdkit-{name}-{token}"
    lead = x.numblocks[:-2]
    layer = {}
    for idx in np.ndindex(*x.numblocks):
        loc = _locations(x.chunks, idx)
        layer[(base,) + idx] = (apply, _call_on_block, [func, idx, loc, (x.name,) + idx], kwargs)
    outs = []
    for n_out, (tail_chunks, dtype, pick) in enumerate(outputs):
        oname = f"{base}-{n_out}"
        tail_blocks = tuple(0 for _ in tail_chunks)
        tasks = {}
        for idx in np.ndindex(*x.numblocks):
            src = (base,) + idx
            tasks[(oname,) + idx[:len(lead)] + tail_blocks] = (
                src if pick is None else (operator.getitem, src, pick))
        outs.append((oname, tasks, x.chunks[:-2] + tuple(tail_chunks), dtype))
    return _outputs(base, layer, [x], outs)


# --------------------------------------------------------------------------------------
# Batches

def _svd_block(a, full_matrices, compute_uv, algorithm, engine, sorted, threads):
    return _linalg.svd(a, full_matrices=full_matrices, compute_uv=compute_uv,
                       algorithm=algorithm, engine=engine, threads=threads, sorted=sorted)


def _batch_svd(x, full_matrices, compute_uv, algorithm, engine, sorted, threads):
    x = _whole_matrices(x)
    t = _check_real(x)
    m, n = x.shape[-2:]
    k = min(m, n)
    kw = dict(full_matrices=full_matrices, compute_uv=compute_uv, algorithm=algorithm,
              engine=engine, sorted=sorted, threads=threads)
    if not compute_uv:
        (s,) = _blockwise(_svd_block, "svd-values", x, [(((k,),), t, None)], **kw)
        return s
    ku, kv = (m, n) if full_matrices else (k, k)
    return tuple(_blockwise(_svd_block, "svd", x,
                            [(((m,), (ku,)), t, 0), (((k,),), t, 1), (((kv,), (n,)), t, 2)],
                            **kw))


def _pinv_block(a, rcond, algorithm, engine, threads):
    return _linalg.pinv(a, rcond=rcond, algorithm=algorithm, engine=engine, threads=threads)


def _rank_block(a, tol, algorithm, engine, threads):
    return np.asarray(_linalg.matrix_rank(a, tol=tol, algorithm=algorithm, engine=engine,
                                          threads=threads))


def pinv(x, rcond=1e-15, *, algorithm="classic", engine="fast", threads=1):
    """Pseudo-inverses of a batch (..., M, N) -> (..., N, M), blockwise by svdkit.pinv.

    Parameters
    ----------
    x : dask.array.Array (or array_like), shape (..., M, N)
        A batch of matrices; the last two axes are rechunked whole if needed.
    rcond : float
        As svdkit.pinv, one value for every matrix (default 1e-15).
    algorithm : {"classic", "blocked"}
        As svdkit.svd; "classic" is the default in this release.
    engine : as svdkit.svd.
    threads : int
        The library's threads per block, default 1 (see :func:`svd`).

    Returns
    -------
    dask.array.Array, shape (..., N, M)
        The bits of ``svdkit.pinv(x.compute(), algorithm=algorithm)``.
    """
    algorithm = _linalg._algorithm(algorithm)
    x = _whole_matrices(_matrices(x))
    t = _check_real(x)
    m, n = x.shape[-2:]
    (p,) = _blockwise(_pinv_block, "pinv", x, [(((n,), (m,)), t, None)], rcond=float(rcond),
                      algorithm=algorithm, engine=engine, threads=threads)
    return p


def matrix_rank(x, tol=None, *, algorithm="classic", engine="fast", threads=1):
    """Numerical ranks of a batch (..., M, N) -> (...), blockwise by svdkit.matrix_rank.

    Parameters
    ----------
    x : dask.array.Array (or array_like), shape (..., M, N)
        A batch of matrices; the last two axes are rechunked whole if needed.
    tol : float or None
        As svdkit.matrix_rank, a single value for every matrix, or None for NumPy's
        default.
    algorithm : {"classic", "blocked"}
        As svdkit.svd; "classic" is the default in this release.
    engine : as svdkit.svd.
    threads : int
        The library's threads per block, default 1 (see :func:`svd`).

    Returns
    -------
    dask.array.Array of int64, shape (...)
    """
    algorithm = _linalg._algorithm(algorithm)
    x = _whole_matrices(_matrices(x))
    _check_real(x)
    (r,) = _blockwise(_rank_block, "rank", x, [((), np.dtype(np.int64), None)], tol=tol,
                      algorithm=algorithm, engine=engine, threads=threads)
    return r


# --------------------------------------------------------------------------------------
# Tall and skinny: a reduction tree of QR factorisations

def _leaf_r(a, b=None, algorithm="classic", threads=1):
    # R of one row block (of [A | B] for a solve); the algorithm's QR, R only.
    if b is None:
        return _svdkit.qr(np.ascontiguousarray(a, dtype=np.float64), False, algorithm, threads)
    c = np.concatenate([a, b], axis=1).astype(np.float64, copy=False)
    try:
        return _svdkit.qr(c, False, algorithm, threads)
    except LinAlgError as e:
        n = a.shape[1]
        if getattr(e, "col", -1) < n:
            raise
        # The entry lies in B's columns of [A | B]: worded from the error's fields.
        col = e.col - n
        kind = "nan" if np.isnan(e.value) else ("inf" if e.value > 0 else "-inf")
        err = LinAlgError(f"non-finite value ({kind}) in B at row {e.row}, column {col}")
        for name in ("code", "row", "value"):
            setattr(err, name, getattr(e, name))
        err.operand, err.col = "B", col
        raise err from None


def _node_qr(algorithm, threads, *rs):
    # QR of the children's R factors stacked (an exact copy); (Q, R).
    return _svdkit.qr(np.concatenate(rs, axis=0), True, algorithm, threads)


def _child_m(node, m_parent, start, stop):
    # The rows of a node's Q that belong to one child, times the factor from above.
    q = node[0]
    return _svdkit.multiply(q[start:stop], m_parent)


def _leaf_qr(a, algorithm, threads):
    # Q and R of one row block, when Q is kept for the way down.
    return _svdkit.qr(np.ascontiguousarray(a, dtype=np.float64), True, algorithm, threads)


def _leaf_u_kept(leaf, m_leaf):
    return _svdkit.multiply(leaf[0], m_leaf)


def _leaf_u(a, m_leaf, algorithm, threads):
    # U of one row block: its own Q (the same QR as on the way up, so the same bits) times
    # the product of the tree's Q rows and U_R. Under blocked the library's qr_multiply:
    # for blocks its tiled QR takes, Q_b [S M; 0] through the reflectors without forming
    # Q_b; for the others exactly multiply(Q_b, M).
    a = np.ascontiguousarray(a, dtype=np.float64)
    if algorithm == "blocked":
        return _svdkit.qr_multiply(a, m_leaf, algorithm, threads)
    q, _ = _svdkit.qr(a, True, algorithm, threads)
    return _svdkit.multiply(q, m_leaf)


def _kept(rows, n, keep_q, algorithm):
    # Whether a block's Q is kept for the way down: never where the way down takes the
    # reflectors' path, whose bits the kept Q's product would not give.
    return keep_q and not _svdkit.qr_multiply_is_direct(rows, n, n, algorithm)


def _root_svd(r, compute_uv, algorithm, engine, sorted, threads):
    return _linalg.svd(r, full_matrices=False, compute_uv=compute_uv, algorithm=algorithm,
                       engine=engine, threads=threads, sorted=sorted)


def _tree(leaf_keys, heights, ncols, base, split_every, algorithm="classic", threads=1):
    """Tasks of the reduction tree over the leaves' R factors. Returns (layer, root_key,
    down) where down(m_root_key, layer) adds the tasks of the factors each leaf's Q must be
    multiplied by and returns their keys."""
    layer = {}
    levels = []  # per level: list of (node_key or None, child refs, child row ranges)
    refs = list(leaf_keys)
    hts = list(heights)
    level = 0
    while len(refs) > 1:
        nxt, nxt_h, groups = [], [], []
        for g, start in enumerate(range(0, len(refs), split_every)):
            kids = refs[start:start + split_every]
            kh = hts[start:start + split_every]
            if len(kids) == 1:  # passes up unchanged
                groups.append((None, [kids[0]], None))
                nxt.append(kids[0])
                nxt_h.append(kh[0])
                continue
            node = (f"{base}-qr{level}", g)
            layer[node] = (_node_qr, algorithm, threads) + tuple(kids)
            rkey = (f"{base}-r{level}", g)
            layer[rkey] = (operator.getitem, node, 1)
            offsets = np.cumsum([0] + kh).tolist()
            groups.append((node, kids, list(zip(offsets[:-1], offsets[1:]))))
            nxt.append(rkey)
            nxt_h.append(min(sum(kh), ncols))
        levels.append(groups)
        refs, hts = nxt, nxt_h
        level += 1

    def down(m_root):
        # Walk down: every ref's multiplier, starting from the root's.
        mult = {refs[0]: m_root}
        for lv in range(len(levels) - 1, -1, -1):
            for g, (node, kids, ranges) in enumerate(levels[lv]):
                # The parent ref of this group is the node's r key (or the lone kid).
                parent = kids[0] if node is None else (f"{base}-r{lv}", g)
                m_parent = mult[parent]
                if node is None:
                    mult[kids[0]] = m_parent
                    continue
                for c, (kid, (a, b)) in enumerate(zip(kids, ranges)):
                    key = (f"{base}-m{lv}", g, c)
                    layer[key] = (_child_m, node, m_parent, a, b)
                    mult[kid] = key
        return [mult[k] for k in leaf_keys]

    return layer, refs[0], down


def _tall_layout(x):
    if x.ndim != 2:
        raise ValueError("a tall-and-skinny decomposition needs a 2-D array")
    if x.numblocks[1] != 1:
        along = "both axes" if x.numblocks[0] > 1 else "its columns"
        raise ValueError(
            f"svdkit.dask: a {x.shape[0]} x {x.shape[1]} array chunked along {along} "
            f"({x.numblocks[0]} x {x.numblocks[1]} blocks); a tall matrix must be chunked along "
            "its rows only: x.rechunk({1: -1})")
    if x.shape[0] < x.shape[1]:
        raise ValueError(
            f"svdkit.dask: a {x.shape[0]} x {x.shape[1]} array chunked along its rows has fewer "
            "rows than columns; chunk a short-and-fat matrix along its columns instead")


def _leaf_tasks(x, base, b=None, keep_q=False, algorithm="classic", threads=1):
    # The leaves' R factors: keys of R (and, with keep_q, of the (Q, R) pairs).
    layer = {}
    kw = dict(algorithm=algorithm, threads=threads)
    keys, pairs = [], []
    for i in range(x.numblocks[0]):
        key = (f"{base}-leaf", i)
        loc = _locations(x.chunks, (i, 0))
        args = [(x.name, i, 0)] + ([] if b is None else [(b.name, i, 0)])
        pairs.append(None)
        if keep_q and _kept(x.chunks[0][i], x.shape[1], keep_q, algorithm):
            pair = (f"{base}-leafqr", i)
            layer[pair] = (apply, _call_on_block, [_leaf_qr, (i, 0), loc] + args, kw)
            layer[key] = (operator.getitem, pair, 1)
            pairs[i] = pair
        else:
            layer[key] = (apply, _call_on_block, [_leaf_r, (i, 0), loc] + args, kw)
        keys.append(key)
    return layer, keys, pairs


def _tall_svd(x, compute_uv, algorithm, engine, sorted, split_every, keep_q, threads):
    _tall_layout(x)
    threads = _linalg._threads(threads)  # the binding's QR takes an int (0: the default)
    t = _check_real(x)
    m, n = x.shape
    token = tokenize("svdkit-tsqr", x, compute_uv, algorithm, engine, sorted, split_every, keep_q)
    base = f"svdkit-tsqr-{token}"
    layer, leaves, pairs = _leaf_tasks(x, base, keep_q=keep_q and compute_uv,
                                       algorithm=algorithm, threads=threads)
    heights = [min(c, n) for c in x.chunks[0]]
    tree_layer, root, down = _tree(leaves, heights, n, base, split_every, algorithm, threads)
    layer.update(tree_layer)
    svd_key = (f"{base}-svd",)
    layer[svd_key] = (_root_svd, root, compute_uv, algorithm, engine, sorted, threads)
    if not compute_uv:
        name = f"{base}-s"
        (s,) = _outputs(base, layer, [x], [(name, {(name, 0): svd_key},
                                            ((n,),), t)])
        return s
    u_r = (f"{base}-ur",)
    layer[u_r] = (operator.getitem, svd_key, 0)
    mults = down(u_r)
    layer.update(tree_layer)  # with the tasks of the way down
    uname, sname, vname = f"{base}-u", f"{base}-s", f"{base}-vh"
    utasks = {}
    for i, mk in enumerate(mults):
        loc = _locations(x.chunks, (i, 0))
        if pairs[i] is not None:
            utasks[(uname, i, 0)] = (_leaf_u_kept, pairs[i], mk)
        else:
            utasks[(uname, i, 0)] = (apply, _call_on_block,
                                     [_leaf_u, (i, 0), loc, (x.name, i, 0), mk],
                                     dict(algorithm=algorithm, threads=threads))
    u, s, vh = _outputs(base, layer, [x], [
        (uname, utasks, (x.chunks[0], (n,)), t),
        (sname, {(sname, 0): (operator.getitem, svd_key, 1)}, ((n,),), t),
        (vname, {(vname, 0, 0): (operator.getitem, svd_key, 2)}, ((n,), (n,)), t)])
    if t != np.float64:
        u, s, vh = u.astype(t), s.astype(t), vh.astype(t)
    return u, s, vh


def svd(x, full_matrices=False, compute_uv=True, *, algorithm="classic", engine="fast",
        sorted=True, threads=1, split_every=8, keep_q=False):
    """Singular value decomposition of a Dask array, by svdkit.

    Parameters
    ----------
    x : dask.array.Array (or array_like), shape (..., M, N)
        A batch of matrices (three or more axes, or 2-D in one chunk), decomposed block by
        block; or one tall matrix (M, N), M >= N, chunked along its rows only, decomposed
        by a reduction tree of QR factorisations; or a short-and-fat one (M < N) chunked
        along its columns only, decomposed as its transpose.
    full_matrices : bool
        Batches only: square U (..., M, M) and Vᵀ (..., N, N), as svdkit.svd. Default False
        (Dask's convention). A tall-and-skinny matrix raises ValueError for True (U would be
        M x M).
    compute_uv : bool
        Whether to compute U and Vᵀ as well as the values.
    algorithm : {"classic", "blocked"}
        Which of the library's algorithms decomposes (as svdkit.svd; each has bits of its
        own). "classic", the default in this release, gives the results of earlier
        releases. "blocked": batches by svdkit.svd(..., algorithm="blocked"); a tall
        matrix by the blocked QR at every node of the tree and the blocked SVD of the
        final R. Another value raises ValueError.
    engine, sorted : as svdkit.svd.
    threads : int
        The library's threads per block (per task of the tree). Default 1, unlike svdkit.svd's None: Dask
        already runs one task per worker thread, so the blocks keep the processors busy;
        more threads per task would oversubscribe them. None or 0 is the library's
        default (the processors the worker process may run on); the bits do not depend
        on it.
    split_every : int
        Fan-in of the reduction tree (default 8): the number of R factors stacked into
        one QR factorisation. Part of what fixes the bits of a tall-and-skinny result.
    keep_q : bool
        Tall and skinny: keep each row block's Q from the way up in the workers' memory
        (as much again as the matrix) instead of factoring the block again on the way
        down (default False, so that a matrix larger than memory never has to fit).
        Either way the bits are the same; keeping Q saves a quarter of the arithmetic.
        Under ``algorithm="blocked"`` blocks of at least 2048 rows and at most 128 columns
        are never kept: their U comes from the block's reflectors directly (cheaper than
        the kept Q's product, and with bits of its own), so keep_q changes nothing there.

    Returns
    -------
    u, s, vh : dask.array.Array
        As svdkit.svd (s alone when compute_uv is False). For a batch they are chunked
        like x along the leading axes; for a tall matrix u is chunked like x's rows.
    """
    algorithm = _linalg._algorithm(algorithm)
    x = _matrices(x)
    split_every = operator.index(split_every)
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, not {split_every}")
    if x.ndim == 2 and x.numblocks != (1, 1):
        m, n = x.shape
        if x.numblocks[0] == 1 and m < n:  # short and fat: the transpose is tall
            if full_matrices:
                raise ValueError(_FULL_TALL)
            r = _tall_svd(x.T, compute_uv, algorithm, engine, sorted, split_every, keep_q,
                          threads)
            if not compute_uv:
                return r
            u, s, vh = r
            return vh.T, s, u.T
        if full_matrices:
            raise ValueError(_FULL_TALL)
        return _tall_svd(x, compute_uv, algorithm, engine, sorted, split_every, keep_q, threads)
    return _batch_svd(x, full_matrices, compute_uv, algorithm, engine, sorted, threads)


_FULL_TALL = ("svdkit.dask.svd: full_matrices=True on a matrix split into row blocks would "
              "make U as large as M x M; use full_matrices=False")


# --------------------------------------------------------------------------------------
# Least squares

def _lstsq_block(a, b, rcond, algorithm, engine, threads):
    # A batch (..., M, N) with b (..., M, K): the library's batch least squares, each
    # matrix's bits those of svdkit.lstsq on it; a failed matrix is named by the binding
    # from its position in the block (and by _located in the whole stack).
    t = _linalg._common_type(a, b)
    x, rank, s = _svdkit.lstsq_batch(_linalg._as_f64(np.asarray(a)), _linalg._as_f64(np.asarray(b)),
                                     rcond, algorithm, _linalg._engine(engine),
                                     _linalg._threads(threads))
    return x.astype(t, copy=False), rank, s.astype(t, copy=False)


def _root_solve(r_aug, n, rcond, algorithm, engine, threads):
    # R_aug = [[R, C], [0, D]] from the QR of [A | B]: the solution of A X ~ B is that of
    # R X ~ C (Q has orthonormal columns); D's column norms are the residuals when A has
    # full column rank. rcond is the float resolved for A (its default eps * max(M, N) is
    # A's, not R's eps * N).
    r, c = r_aug[:n, :n], r_aug[:n, n:]
    x, _, rank, s = _linalg.lstsq(r, c, rcond=rcond, algorithm=algorithm, engine=engine,
                                  threads=threads)
    d = r_aug[n:, n:]
    if rank == n and d.shape[0] > 0:
        # The library's residuals from D, so that A is not read again.
        resid = _svdkit.column_sums_of_squares(d)
    else:
        resid = np.empty((0,))
    return x, resid, np.int64(rank), s


def _lstsq_whole(a, b, is_1d, rcond, algorithm, engine, threads):
    x, res, rank, s = _linalg.lstsq(a, b[:, 0] if is_1d else b, rcond=rcond, algorithm=algorithm,
                                    engine=engine, threads=threads)
    return x, res, np.int64(rank), s


def _single_lstsq(a, b, is_1d, t, rcond, algorithm, engine, threads):
    # One block: svdkit.lstsq itself, so the bits are those of the in-memory call.
    m, n = a.shape
    k = b.shape[1]
    b = b.rechunk(-1)
    token = tokenize("svdkit-lstsq1", a, b, is_1d, rcond, algorithm, engine, threads)
    base = f"svdkit-lstsq1-{token}"
    loc = _locations(a.chunks, (0, 0))
    layer = {(base,): (apply, _call_on_block,
                       [_lstsq_whole, (0, 0), loc, (a.name, 0, 0), (b.name, 0, 0), is_1d],
                       dict(rcond=rcond, algorithm=algorithm, engine=engine, threads=threads))}
    specs = [((n,),) if is_1d else ((n,), (k,)), ((np.nan,),), (), ((min(m, n),),)]
    dts = [t, t, np.int64, t]
    return tuple(_outputs(base, layer, [a, b], [
        (f"{base}-{i}", {(f"{base}-{i}",) + tuple(0 for _ in ch): (operator.getitem, (base,), i)},
         ch, dt) for i, (ch, dt) in enumerate(zip(specs, dts))]))


def lstsq(a, b, rcond=None, *, algorithm="classic", engine="fast", threads=1, split_every=8):
    """Minimum-norm least squares ``a @ x ~ b`` on Dask arrays, by svdkit.

    * a (M, N) chunked along its rows only (M >= N), b (M,) or (M, K): the QR reduction
      tree runs on [a | b] (b rechunked to a's row chunks), and the solution comes from the
      final R: ``x = lstsq(R, Qᵀ b)``. Returns (x, residuals, rank, s) like
      numpy.linalg.lstsq; residuals are the sums of squares of the residual columns when
      rank == N < M, else empty, taken by the library from the final factor (the block
      of Qᵀ b below R), so that a is read only once; they equal the in-memory ones to
      rounding.
    * a (..., M, N) a batch (last two axes whole), b (..., M, K) or (..., M): svdkit.lstsq
      on every matrix; returns (x (..., N, K) or (..., N), rank (...), s (..., min(M, N)))
      as Dask arrays, the bits of svdkit.lstsq on each matrix whatever the chunking.

    Parameters
    ----------
    a : dask.array.Array (or array_like), shape (M, N) or (..., M, N)
    b : dask.array.Array (or array_like), shape (M,), (M, K), (..., M) or (..., M, K)
    rcond : float or None
        As svdkit.lstsq, for A's shape in every layout: None is eps * max(M, N) of A (of
        each matrix of a batch), also where the tree's N x N factor R is decomposed.
    algorithm : {"classic", "blocked"}
        As :func:`svd`: under "blocked" the tree's QR factorisations and the solve from
        the final R are blocked's. "classic" is the default in this release.
    engine : as svdkit.svd.
    threads : int
        The library's threads per task, default 1 (see :func:`svd`).
    split_every : int
        Fan-in of the reduction tree (default 8), as :func:`svd`.
    """
    algorithm = _linalg._algorithm(algorithm)
    a = _as_dask(a)
    b = _as_dask(b)
    if a.ndim >= 2:
        rcond = _linalg._lstsq_rcond(rcond, *a.shape[-2:])
    if a.ndim == 2:
        is_1d = b.ndim == 1
        if is_1d:
            b = b[:, None]
        if b.ndim != 2 or b.shape[0] != a.shape[0]:
            raise LinAlgError("Incompatible dimensions")
        t = _linalg._common_type(np.empty(0, a.dtype), np.empty(0, b.dtype))
        m, n = a.shape
        k = b.shape[1]
        if a.numblocks == (1, 1):
            return _single_lstsq(a, b, is_1d, t, rcond, algorithm, engine, threads)
        _tall_layout(a)
        threads = _linalg._threads(threads)
        b = b.rechunk((a.chunks[0], (k,)))
        token = tokenize("svdkit-tslstsq", a, b, rcond, algorithm, engine, split_every)
        base = f"svdkit-tslstsq-{token}"
        layer, leaves, _ = _leaf_tasks(a, base, b, algorithm=algorithm, threads=threads)
        heights = [min(c, n + k) for c in a.chunks[0]]
        tree_layer, root, _ = _tree(leaves, heights, n + k, base, split_every, algorithm, threads)
        layer.update(tree_layer)
        sol = (f"{base}-solve",)
        layer[sol] = (_root_solve, root, n, rcond, algorithm, engine, threads)
        specs = [((n,), (k,)), ((np.nan,),) if m > n else ((0,),), (), ((n,),)]
        dts = [t, t, np.int64, t]
        x, res, rank, s = _outputs(base, layer, [a, b], [
            (f"{base}-{i}", {(f"{base}-{i}",) + tuple(0 for _ in ch): (operator.getitem, sol, i)},
             ch, dt) for i, (ch, dt) in enumerate(zip(specs, dts))])
        if is_1d:
            x = x[:, 0]
        return x, res, rank, s
    # Batches.
    a = _whole_matrices(a)
    vectors = b.ndim == a.ndim - 1  # one right-hand side per matrix: x (..., N)
    if vectors:
        b = b[..., None]
    if b.shape[:-1] != a.shape[:-1]:
        raise LinAlgError("Incompatible dimensions")
    b = b.rechunk(a.chunks[:-1] + ((b.shape[-1],),))
    t = _check_real(a)
    m, n = a.shape[-2:]
    k = b.shape[-1]
    lead = a.chunks[:-2]
    token = tokenize("svdkit-lstsq", a, b, rcond, algorithm, engine, threads)
    base = f"svdkit-lstsq-{token}"
    layer = {}
    for idx in np.ndindex(*a.numblocks):
        loc = _locations(a.chunks, idx)
        layer[(base,) + idx] = (apply, _call_on_block,
                                [_lstsq_block, idx, loc, (a.name,) + idx, (b.name,) + idx],
                                dict(rcond=rcond, algorithm=algorithm, engine=engine,
                                     threads=threads))
    outs = []
    for j, (tail, dt) in enumerate([(((n,), (k,)), t), ((), np.int64),
                                   (((min(m, n),),), t)]):
        nm = f"{base}-{j}"
        tasks = {(nm,) + idx[:-2] + tuple(0 for _ in tail): (operator.getitem, (base,) + idx, j)
                 for idx in np.ndindex(*a.numblocks)}
        outs.append((nm, tasks, lead + tail, dt))
    x, rank, s = _outputs(base, layer, [a, b], outs)
    return (x[..., 0] if vectors else x), rank, s


# --------------------------------------------------------------------------------------
# Out of core: results written block by block

class _NpyStackWriter:
    """A da.store target that saves every block it is given as <directory>/<i>.npy, i the
    block's position along axis 0 (the layout of dask.array.to_npy_stack)."""

    def __init__(self, directory, starts):
        self.directory = directory
        self.starts = starts

    def __setitem__(self, region, block):
        i = self.starts.index(region[0].start or 0)
        np.save(os.path.join(self.directory, f"{i}.npy"), block)


def to_npy_stacks(directory, arrays, **compute_kwargs):
    """Write Dask arrays block by block, each as a stack of .npy files, in one computation.

    ``arrays`` maps names to Dask arrays (for example ``dict(zip(("u", "s", "vh"),
    svdkit.dask.svd(x)))``); array ``name`` goes to ``directory/name`` in the format of
    :func:`dask.array.to_npy_stack` (one file per block along axis 0, read back with
    :func:`dask.array.from_npy_stack`). Unlike one ``to_npy_stack`` call per array, the
    decomposition runs once for all of its outputs, and every block is written as soon as
    it is computed, so no worker ever holds more than a few blocks.
    """
    sources, targets = [], []
    os.makedirs(directory, exist_ok=True)
    for name, x in arrays.items():
        if x.ndim == 0:
            raise ValueError(f"{name}: a 0-dimensional array has no blocks to write")
        x = x.rechunk({i: -1 for i in range(1, x.ndim)})
        d = os.path.join(directory, name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "info"), "wb") as f:
            pickle.dump({"chunks": x.chunks, "dtype": x.dtype, "axis": 0}, f)
        starts = np.cumsum((0,) + x.chunks[0][:-1]).tolist()
        sources.append(x)
        targets.append(_NpyStackWriter(d, starts))
    da.store(sources, targets, lock=False, **compute_kwargs)
