"""svdkit.sklearn.TruncatedSVD: scikit-learn's estimator checks, and agreement with
scikit-learn's TruncatedSVD and with svdkit.svds."""

import warnings

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
sp = pytest.importorskip("scipy.sparse")

from sklearn.decomposition import TruncatedSVD as SkTruncatedSVD  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

import svdkit  # noqa: E402
from svdkit.sklearn import TruncatedSVD  # noqa: E402


def test_passes_scikit_learns_estimator_checks():
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # svdkit's own warnings must not fire
        check_estimator(TruncatedSVD())


def test_agrees_with_scikit_learn_and_svds():
    rng = np.random.default_rng(2)
    u, _ = np.linalg.qr(rng.standard_normal((500, 60)))
    v, _ = np.linalg.qr(rng.standard_normal((80, 60)))
    x = (u * 0.7 ** np.arange(60)) @ v.T
    ours = TruncatedSVD(5, n_iter=8, random_state=3)
    xt = ours.fit_transform(x)
    theirs = SkTruncatedSVD(5, n_iter=8, random_state=3).fit(x)
    np.testing.assert_allclose(ours.singular_values_, theirs.singular_values_, rtol=1e-10)
    np.testing.assert_allclose(np.abs(ours.components_), np.abs(theirs.components_), atol=1e-8)
    np.testing.assert_allclose(ours.explained_variance_ratio_, theirs.explained_variance_ratio_, rtol=1e-8)
    _, s, vh = svdkit.svds(x, 5, n_power_iter=8, seed=3)
    assert np.array_equal(ours.components_, vh) and np.array_equal(ours.singular_values_, s)
    # Dense, CSR and CSC give the same bits, in fit and transform alike.
    for other in (sp.csr_matrix(x), sp.csc_matrix(x)):
        t = TruncatedSVD(5, n_iter=8, random_state=3)
        assert np.array_equal(t.fit_transform(other), xt)
        assert np.array_equal(t.transform(other), ours.transform(x))
    np.testing.assert_allclose(ours.inverse_transform(xt), x, atol=0.7 ** 5 * 1.01)
    assert list(ours.get_feature_names_out()) == [f"truncatedsvd{i}" for i in range(5)]


def test_parameters_are_checked():
    x = np.ones((10, 6))
    for kw in ({"algorithm": "arpack"}, {"n_components": 7}, {"power_iteration_normalizer": "x"},
               {"random_state": -1}, {"tol": -1.0}):
        with pytest.raises(ValueError):
            TruncatedSVD(**{"n_components": 2, **kw}).fit(x)
    # None is seed 0: the same result on every fit.
    a = TruncatedSVD(2).fit(np.arange(60.0).reshape(10, 6) ** 1.5)
    b = TruncatedSVD(2).fit(np.arange(60.0).reshape(10, 6) ** 1.5)
    assert np.array_equal(a.components_, b.components_)
