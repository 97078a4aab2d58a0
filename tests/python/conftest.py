"""Shared helpers of the Python suite: LAPACK's accuracy ratios and the matrix families."""

import logging

import numpy as np
import pytest

EPS = np.finfo(np.float64).eps
# LAPACK's test programs accept ratios below 30.
RATIO_LIMIT = 30.0


def norm1(a):
    """1-norm (largest column sum) of each matrix of a stack."""
    return np.abs(a).sum(axis=-2).max(axis=-1, initial=0.0)


def reconstruction_ratio(a, u, s, vh):
    """|A - U diag(s) Vᵀ|₁ / (|A|₁ max(m, n) ε), LAPACK's measure for an SVD."""
    m, n = a.shape[-2:]
    k = min(m, n)
    # Measured at unit scale (an exact power-of-two scaling), so that matrices near the
    # ends of the range are judged by their relative error, not by overflow or underflow
    # of the check itself.
    big = np.max(np.abs(a), initial=0.0)
    if big > 0:
        e = -int(np.frexp(big)[1])
        a, s = np.ldexp(a, e), np.ldexp(s, e)
    rebuilt = (u[..., :, :k] * s[..., None, :]) @ vh[..., :k, :]
    anorm = norm1(a)
    if np.all(anorm == 0):
        return float(np.max(norm1(a - rebuilt), initial=0.0))
    return float(np.max(norm1(a - rebuilt) / (np.maximum(anorm, np.finfo(float).tiny)
                                             * max(m, n) * EPS), initial=0.0))


def orthogonality_ratio(q):
    """|I - QᵀQ|₁ / (k ε) for Q with k orthonormal columns (per matrix of a stack)."""
    k = q.shape[-1]
    if k == 0:
        return 0.0
    g = np.swapaxes(q, -1, -2) @ q
    return float(np.max(norm1(np.eye(k) - g), initial=0.0) / (k * EPS))


def values_ratio(s, s_ref):
    """|s - s_ref|_∞ / (max(s_ref) k ε): agreement of two sets of singular values."""
    k = s.shape[-1]
    if s.size == 0:
        return 0.0
    scale = np.max(s_ref, axis=-1, keepdims=True)
    scale = np.where(scale == 0, 1.0, scale)
    # Relative to the largest value by an exact power of two, so that subnormal values
    # are judged by their own scale.
    e = -np.frexp(scale)[1]
    return float(np.max(np.abs(np.ldexp(s, e) - np.ldexp(s_ref, e)) / (np.ldexp(scale, e) * k * EPS)))


# ----------------------------------------------------------------------------------------
# Hard matrices (the families LAPACK's and the library's own galleries use)

def graded(m, n, rng):
    return np.diag(2.0 ** -np.arange(m)) @ rng.standard_normal((m, n))


def kahan(n, theta=1.2):
    s, c = np.sin(theta), np.cos(theta)
    r = np.triu(-c * np.ones((n, n)), 1) + np.eye(n)
    return np.diag(s ** np.arange(n)) @ r


def hilbert(n):
    i = np.arange(n)
    return 1.0 / (i[:, None] + i[None, :] + 1.0)


def rank_deficient(m, n, r, rng):
    return rng.standard_normal((m, r)) @ rng.standard_normal((r, n))


GALLERY = {
    "random 40x25": lambda rng: rng.standard_normal((40, 25)),
    "random 25x40": lambda rng: rng.standard_normal((25, 40)),
    "graded 30x30": lambda rng: graded(30, 30, rng),
    "graded 50x20": lambda rng: graded(50, 20, rng),
    "kahan 40": lambda rng: kahan(40),
    "hilbert 12": lambda rng: hilbert(12),
    "rank 5 of 40x30": lambda rng: rank_deficient(40, 30, 5, rng),
    "rank 1 of 20x35": lambda rng: rank_deficient(20, 35, 1, rng),
    "ones 30x30": lambda rng: np.ones((30, 30)),
    "ones 100x100": lambda rng: np.ones((100, 100)),
    "zeros 5x4": lambda rng: np.zeros((5, 4)),
    "near overflow 20x15": lambda rng: rng.uniform(-1, 1, (20, 15)) * 1e307,
    "near underflow 20x15": lambda rng: rng.uniform(-1, 1, (20, 15)) * 1e-300,
    "subnormal 10x10": lambda rng: rng.uniform(-1, 1, (10, 10)) * 1e-310,
    "wide range 20x20": lambda rng: rng.standard_normal((20, 20)) * 10.0 ** rng.integers(-150, 150, (20, 1)),
    "1x30": lambda rng: rng.standard_normal((1, 30)),
    "30x1": lambda rng: rng.standard_normal((30, 1)),
}


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture(scope="module")
def client():
    """A cluster of two worker processes of one thread each, for the Dask tests of a module."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR)
    c = distributed.Client(cluster, set_as_default=False)
    yield c
    c.close()
    cluster.close()
