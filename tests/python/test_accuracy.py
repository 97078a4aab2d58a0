"""Accuracy on hard matrices, judged as LAPACK judges its own SVDs: reconstruction and
orthogonality ratios below 30, and singular values that agree with numpy.linalg's."""

import numpy as np
import pytest

import svdkit

from conftest import (GALLERY, RATIO_LIMIT, orthogonality_ratio, reconstruction_ratio,
                      values_ratio)


# Each algorithm, and classic on each engine.
METHODS = {"classic fast": {"engine": "fast"}, "classic reference": {"engine": "reference"},
           "blocked": {"algorithm": "blocked"}}


@pytest.mark.parametrize("name", list(GALLERY))
@pytest.mark.parametrize("method", list(METHODS))
def test_gallery_passes_lapacks_ratios(name, method, rng):
    a = GALLERY[name](rng)
    u, s, vh = svdkit.svd(a, full_matrices=False, **METHODS[method])
    assert np.all(np.isfinite(s)) and np.all(s >= 0) and np.all(np.diff(s) <= 0)
    assert reconstruction_ratio(a, u, s, vh) < RATIO_LIMIT
    assert orthogonality_ratio(u) < RATIO_LIMIT
    assert orthogonality_ratio(vh.T) < RATIO_LIMIT
    assert values_ratio(s, np.linalg.svd(a, compute_uv=False)) < RATIO_LIMIT


@pytest.mark.parametrize("name", list(GALLERY))
def test_gallery_values_only_are_the_full_decompositions(name, rng):
    a = GALLERY[name](rng)
    s = svdkit.svd(a, compute_uv=False)
    assert values_ratio(s, svdkit.svd(a, full_matrices=False)[1]) < RATIO_LIMIT


def test_gallery_as_one_stack(rng):
    # A stack of the same shape from several families: every matrix passes on its own.
    a = np.stack([rng.standard_normal((12, 9)), np.ones((12, 9)), np.vstack([np.diag(2.0 ** -np.arange(9) * 1e-290), np.zeros((3, 9))]),
                  rng.standard_normal((12, 9)) * 1e300, np.outer(np.arange(12.0), np.arange(9.0))])
    u, s, vh = svdkit.svd(a, full_matrices=False)
    for i in range(len(a)):
        assert reconstruction_ratio(a[i], u[i], s[i], vh[i]) < RATIO_LIMIT
        assert orthogonality_ratio(u[i]) < RATIO_LIMIT
        assert orthogonality_ratio(vh[i].T) < RATIO_LIMIT
        assert values_ratio(s[i], np.linalg.svd(a[i], compute_uv=False)) < RATIO_LIMIT


@pytest.mark.parametrize("name", ["random 40x25", "graded 50x20", "rank 5 of 40x30", "rank 1 of 20x35"])
def test_lstsq_residual_is_as_small_as_numpys(name, rng):
    a = GALLERY[name](rng)
    b = rng.standard_normal((a.shape[0], 3))
    x = svdkit.lstsq(a, b)[0]
    nx = np.linalg.lstsq(a, b, rcond=None)[0]
    # The minimum-norm least-squares solution: residual and norm no worse than LAPACK's,
    # up to rounding relative to the problem's scale.
    tol = 1e3 * np.finfo(float).eps * max(a.shape) * (np.linalg.norm(a, 2) * np.linalg.norm(nx) + np.linalg.norm(b))
    assert np.linalg.norm(a @ x - b) <= np.linalg.norm(a @ nx - b) + tol
    assert np.linalg.norm(x) <= np.linalg.norm(nx) * (1 + 1e-8) + tol
