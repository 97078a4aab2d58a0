"""Least-squares accuracy against the exact solution, computed in rational arithmetic.

The blocked algorithm factors tall input by QR before it bidiagonalises, so columns of very
different scale are not mixed before they are reduced: its solutions must be within 3x the
error of LAPACK's divide-and-conquer least squares (numpy.linalg.lstsq, dgelsd) on the
Longley regression data and on tall matrices with columns scaled from 1 to 1e10.
"""
from fractions import Fraction

import numpy as np
import pytest

import svdkit

# Longley (1967): GNP deflator, GNP, unemployed, armed forces, population over 14, year;
# the response is total employment. With an intercept, a 16 x 7 matrix of condition
# number about 5e9.
LONGLEY = np.array([
    [83.0, 234289, 2356, 1590, 107608, 1947, 60323],
    [88.5, 259426, 2326, 1456, 108632, 1948, 61122],
    [88.2, 258054, 3682, 1616, 109773, 1949, 60171],
    [89.5, 284599, 3351, 1650, 110929, 1950, 61187],
    [96.2, 328975, 2099, 3099, 112075, 1951, 63221],
    [98.1, 346999, 1932, 3594, 113270, 1952, 63639],
    [99.0, 365385, 1870, 3547, 115094, 1953, 64989],
    [100.0, 363112, 3578, 3350, 116219, 1954, 63761],
    [101.2, 397469, 2904, 3048, 117388, 1955, 66019],
    [104.6, 419180, 2822, 2857, 118734, 1956, 67857],
    [108.4, 442769, 2936, 2798, 120445, 1957, 68169],
    [110.8, 444546, 4681, 2637, 121950, 1958, 66513],
    [112.6, 482704, 3813, 2552, 123366, 1959, 68655],
    [114.2, 502601, 3931, 2514, 125368, 1960, 69564],
    [115.7, 518173, 4806, 2572, 127852, 1961, 69331],
    [116.9, 554894, 4007, 2827, 130081, 1962, 70561],
])


def longley():
    a = np.hstack([np.ones((16, 1)), LONGLEY[:, :6]])
    return a, LONGLEY[:, 6].copy()


def graded(seed, m=30, n=6):
    """Random m x n with column j scaled by 10**(10 j / (n - 1)): columns from 1 to 1e10."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((m, n)) * np.logspace(0, 10, n)
    return a, rng.standard_normal(m)


def exact_lstsq(a, b):
    """The least-squares solution of the doubles given, exactly: A^T A x = A^T b in rationals."""
    m, n = a.shape
    fa = [[Fraction(float(v)) for v in row] for row in a]
    fb = [Fraction(float(v)) for v in b]
    g = [[sum(fa[k][i] * fa[k][j] for k in range(m)) for j in range(n)] + [sum(fa[k][i] * fb[k] for k in range(m))]
         for i in range(n)]
    for c in range(n):  # Gaussian elimination; A has full column rank, so A^T A is definite
        p = next(r for r in range(c, n) if g[r][c] != 0)
        g[c], g[p] = g[p], g[c]
        for r in range(n):
            if r != c and g[r][c] != 0:
                f = g[r][c] / g[c][c]
                g[r] = [x - f * y for x, y in zip(g[r], g[c])]
    return [g[i][n] / g[i][i] for i in range(n)]


def relative_error(x, exact):
    num = sum((Fraction(float(v)) - e) ** 2 for v, e in zip(x, exact))
    den = sum(e ** 2 for e in exact)
    return float(num / den) ** 0.5


CASES = [("longley", longley)] + [(f"graded-{s}", lambda s=s: graded(s)) for s in range(8)] + \
        [(f"graded-tall-{s}", lambda s=s: graded(100 + s, m=400, n=8)) for s in range(3)]


@pytest.mark.parametrize("name,make", CASES, ids=[c[0] for c in CASES])
def test_blocked_least_squares_within_three_times_lapack(name, make):
    a, b = make()
    exact = exact_lstsq(a, b)
    ref = relative_error(np.linalg.lstsq(a, b, rcond=None)[0], exact)
    got = relative_error(svdkit.lstsq(a, b, rcond=None, algorithm="blocked")[0], exact)
    # 3x LAPACK's error, or a few units of rounding where LAPACK's happens to be exact.
    assert got <= max(3 * ref, 4 * np.finfo(float).eps), (name, got, ref)
