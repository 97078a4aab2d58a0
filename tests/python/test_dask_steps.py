"""The library's steps under svdkit.dask's reduction tree, as the module exposes them: QR,
the fixed-order product and the orthonormal completion, on single matrices and stacks."""

import numpy as np
import pytest

import svdkit
from svdkit import _svdkit

EPS = np.finfo(np.float64).eps


def norm1(a):
    return np.abs(a).sum(axis=-2).max(axis=-1, initial=0.0)


def same(x, y):
    return x.shape == y.shape and x.tobytes() == y.tobytes()


@pytest.mark.parametrize("algorithm", ["classic", "blocked"])
@pytest.mark.parametrize("shape", [(50, 7), (7, 7), (4, 9), (3, 20, 6), (2, 3, 8, 8), (150, 70)])
def test_qr_accuracy_and_stack_bits(shape, algorithm):
    a = np.random.default_rng(1).standard_normal(shape)
    q, r = _svdkit.qr(a, True, algorithm, 1)
    m, n = shape[-2:]
    k = min(m, n)
    assert q.shape == shape[:-2] + (m, k) and r.shape == shape[:-2] + (k, n)
    assert np.all(np.tril(r, -1) == 0) and np.all(np.diagonal(r, axis1=-2, axis2=-1) >= 0)
    rec = norm1(a - q @ r) / (norm1(a) * max(m, n) * EPS)
    orth = norm1(np.eye(k) - np.swapaxes(q, -1, -2) @ q) / (k * EPS)
    assert np.max(rec) < 30 and np.max(orth) < 30
    assert same(_svdkit.qr(a, False, algorithm, 1), r)  # R alone: the same bits
    q3, r3 = _svdkit.qr(a, True, algorithm, 3)  # threads never change the bits
    assert same(q3, q) and same(r3, r)
    if len(shape) > 2:  # each matrix of a stack as if alone
        for idx in np.ndindex(*shape[:-2]):
            qi, ri = _svdkit.qr(np.ascontiguousarray(a[idx]), True, algorithm, 1)
            assert same(qi, q[idx]) and same(ri, r[idx])


def test_qr_algorithms_are_distinct_and_checked():
    # Each algorithm's own bits (they round differently on a 150 x 70 matrix), and a
    # ValueError naming the argument for another name.
    a = np.random.default_rng(4).standard_normal((150, 70))
    assert not same(_svdkit.qr(a, False, "classic", 1), _svdkit.qr(a, False, "blocked", 1))
    with pytest.raises(ValueError, match="algorithm must be 'classic' or 'blocked', not 'fast'"):
        _svdkit.qr(a, False, "fast", 1)


def test_multiply_fixed_order_and_shared_factor():
    rng = np.random.default_rng(2)
    a = rng.integers(-50, 50, (5, 4, 6)).astype(float)
    b = rng.integers(-50, 50, (6, 3)).astype(float)
    assert np.array_equal(_svdkit.multiply(a, b), a @ b)  # exact on small integers
    x = np.array([[1.0, 1.0, 1.0]])
    assert _svdkit.multiply(x, np.array([[1.0], [2.0**-53], [2.0**-53]]))[0, 0] == 1.0
    assert _svdkit.multiply(x, np.array([[2.0**-53], [2.0**-53], [1.0]]))[0, 0] == 1.0 + 2.0**-52
    with pytest.raises(ValueError, match="do not align"):
        _svdkit.multiply(a, b.T)


def test_complete_orthonormal_keeps_the_columns():
    q, _ = _svdkit.qr(np.random.default_rng(3).standard_normal((4, 30, 9)), True, "classic", 1)
    full = _svdkit.complete_orthonormal(q)
    assert full.shape == (4, 30, 30)
    assert same(np.ascontiguousarray(full[..., :9]), q)
    assert np.max(norm1(np.eye(30) - np.swapaxes(full, -1, -2) @ full)) / (30 * EPS) < 30
    with pytest.raises(ValueError, match="more columns than rows"):
        _svdkit.complete_orthonormal(np.ones((3, 4)))


def test_non_finite_entry_is_located_in_the_stack():
    a = np.ones((3, 5, 4))
    a[2, 3, 1] = np.nan
    with pytest.raises(svdkit.LinAlgError) as info:
        _svdkit.qr(a, False, "classic", 1)
    e = info.value
    assert e.index == 2 and (e.row, e.col) == (3, 1)
    with pytest.raises(svdkit.LinAlgError, match="in B at row 3, column 1"):
        _svdkit.multiply(np.ones((2, 5)), a[2])


def test_column_sums_of_squares_are_the_librarys():
    # Exact on small integers; rows summed in increasing order (1 and four squares of
    # 2^-54: 1 that way, 1 + 2^-52 from the bottom up); a stack column by column; a
    # non-finite entry of D located.
    d = np.array([[1.0, 3.0], [2.0, -4.0], [0.0, 12.0]])
    assert _svdkit.column_sums_of_squares(d).tolist() == [5.0, 169.0]
    t = 2.0**-27
    assert _svdkit.column_sums_of_squares(np.array([[1.0], [t], [t], [t], [t]]))[0] == 1.0
    assert _svdkit.column_sums_of_squares(np.array([[t], [t], [t], [t], [1.0]]))[0] == 1.0 + 2.0**-52
    stack = np.random.default_rng(5).integers(-9, 9, (3, 7, 4)).astype(float)
    assert np.array_equal(_svdkit.column_sums_of_squares(stack), (stack**2).sum(axis=-2))
    stack[1, 2, 3] = np.inf
    with pytest.raises(svdkit.LinAlgError, match="in D at row 2, column 3") as info:
        _svdkit.column_sums_of_squares(stack)
    assert info.value.index == 1
