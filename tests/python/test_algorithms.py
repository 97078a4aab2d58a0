"""The algorithm= keyword: on every entry point, classic by default (today's bits), a
ValueError naming the argument for another name, and the numpy.linalg contract under each
algorithm (LAPACK's ratios under each: test_accuracy.py)."""

import inspect
import re

import numpy as np
import pytest

import svdkit

from conftest import (RATIO_LIMIT, orthogonality_ratio, reconstruction_ratio,
                      values_ratio)

ALGORITHMS = ["classic", "blocked"]


def _equal(x, y):
    if isinstance(x, tuple):
        return len(x) == len(y) and all(_equal(p, q) for p, q in zip(x, y))
    x, y = np.asarray(x), np.asarray(y)
    return x.shape == y.shape and x.dtype == y.dtype and x.tobytes() == y.tobytes()


# Every entry point that decomposes, called on a small matrix with keyword options.
ENTRY_POINTS = {
    "svd": lambda a, **kw: svdkit.svd(a, **kw),
    "svd values": lambda a, **kw: svdkit.svd(a, compute_uv=False, **kw),
    "lstsq": lambda a, **kw: svdkit.lstsq(a, np.arange(a.shape[0], dtype=float), **kw),
    "pinv": lambda a, **kw: svdkit.pinv(a, **kw),
    "matrix_rank": lambda a, **kw: svdkit.matrix_rank(a, **kw),
    "cond": lambda a, **kw: svdkit.cond(a, **kw),
    "decompose": lambda a, **kw: (lambda d: (d.s, d.u, d.vh, d.solve(np.ones(a.shape[0])),
                                             d.pinv(), d.rank(), d.cond()))(svdkit.decompose(a, **kw)),
}

A = np.random.default_rng(5).standard_normal((9, 4))


@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_every_entry_point_defaults_to_classic_and_checks_the_name(name):
    call = ENTRY_POINTS[name]
    assert _equal(call(A, algorithm="classic"), call(A))
    for bad in ("fast", "Blocked", None, 1):
        with pytest.raises(ValueError, match=re.escape(f"algorithm must be 'classic' or 'blocked', not {bad!r}")):
            call(A, algorithm=bad)


@pytest.mark.parametrize("func", [svdkit.svd, svdkit.lstsq, svdkit.pinv, svdkit.matrix_rank,
                                  svdkit.cond, svdkit.decompose])
def test_keyword_only_with_classic_as_default_and_documented(func):
    p = inspect.signature(func).parameters["algorithm"]
    assert p.kind is p.KEYWORD_ONLY and p.default == "classic"
    doc = func.__doc__
    assert "algorithm" in doc
    if func is svdkit.svd:  # the full description; the others refer to it
        assert '"classic"' in doc and '"blocked"' in doc and "default in this release" in doc


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("shape", [(3, 3), (5, 3), (3, 5), (1, 4), (2, 4, 6, 5), (0, 3), (3, 0),
                                   (120, 40), (40, 120)], ids=str)
@pytest.mark.parametrize("full_matrices", [False, True])
def test_svd_is_numpys_under_each_algorithm(shape, full_matrices, algorithm, rng):
    a = rng.standard_normal(shape)
    u, s, vh = svdkit.svd(a, full_matrices=full_matrices, algorithm=algorithm)
    nu, ns, nvh = np.linalg.svd(a, full_matrices=full_matrices)
    assert (u.shape, s.shape, vh.shape) == (nu.shape, ns.shape, nvh.shape)
    assert u.dtype == s.dtype == vh.dtype == np.float64
    assert values_ratio(s, ns) < RATIO_LIMIT
    assert reconstruction_ratio(a, u, s, vh) < RATIO_LIMIT
    assert orthogonality_ratio(u) < RATIO_LIMIT
    assert orthogonality_ratio(np.swapaxes(vh, -1, -2)) < RATIO_LIMIT
    # The values alone are the decomposition's, bit for bit.
    assert _equal(svdkit.svd(a, compute_uv=False, algorithm=algorithm), s)
    f32 = svdkit.svd(a.astype(np.float32), full_matrices=full_matrices, algorithm=algorithm)
    assert all(x.dtype == np.float32 for x in f32)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_solves_rank_and_cond_are_numpys_under_each_algorithm(algorithm, rng):
    a = np.hstack([rng.standard_normal((30, 6)), rng.standard_normal((30, 2)) @ np.ones((2, 3))])
    b = rng.standard_normal((30, 2))
    kw = dict(algorithm=algorithm)
    x, res, rank, s = svdkit.lstsq(a, b, **kw)
    nx, nres, nrank, ns = np.linalg.lstsq(a, b, rcond=None)
    assert x.shape == nx.shape and res.shape == nres.shape and rank == nrank == 7
    assert np.allclose(x, nx, rtol=0, atol=1e-11 * np.max(np.abs(nx)))
    assert values_ratio(s, ns) < RATIO_LIMIT
    p = svdkit.pinv(a, **kw)
    assert np.allclose(p, np.linalg.pinv(a), rtol=0, atol=1e-11 * np.max(np.abs(p)))
    assert svdkit.matrix_rank(a, **kw) == np.linalg.matrix_rank(a) == 7
    full = rng.standard_normal((4, 7, 5))
    assert np.allclose(svdkit.cond(full, **kw), np.linalg.cond(full), rtol=1e-10)
    assert np.array_equal(svdkit.matrix_rank(full, **kw), np.linalg.matrix_rank(full))
    # The decomposition object gives the functions' bits under the same algorithm.
    d = svdkit.decompose(a, **kw)
    assert d.info["algorithm"] == algorithm
    assert _equal(d.solve(b), x) and _equal(d.s, s)
    assert _equal(d.pinv(rcond=1e-15), p)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_bits_do_not_depend_on_threads_or_stacking(algorithm, rng):
    stack = rng.standard_normal((12, 17, 11))
    big = rng.standard_normal((300, 200))
    r = svdkit.svd(stack, full_matrices=False, threads=1, algorithm=algorithm)
    for threads in (2, 3, 8):
        assert _equal(svdkit.svd(stack, full_matrices=False, threads=threads, algorithm=algorithm), r)
    assert _equal(svdkit.svd(stack[5], full_matrices=False, algorithm=algorithm),
                  tuple(x[5] for x in r))
    one = svdkit.svd(big, full_matrices=False, threads=1, algorithm=algorithm)
    assert _equal(svdkit.svd(big, full_matrices=False, threads=3, algorithm=algorithm), one)
