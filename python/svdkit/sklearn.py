"""scikit-learn estimators computed by svdkit: ``svdkit.sklearn.TruncatedSVD``.

scikit-learn is needed only by this module: ``import svdkit`` does not import it.
"""

import numbers

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils import check_array
from sklearn.utils.sparsefuncs import mean_variance_axis
from sklearn.utils.validation import check_is_fitted

from ._svds import _product, _svds

__all__ = ["TruncatedSVD"]


def _seed(random_state):
    """svdkit's seed from scikit-learn's random_state: None is 0 (results reproducible by
    default), an int is itself, a RandomState draws one."""
    if random_state is None:
        return 0
    if isinstance(random_state, numbers.Integral):
        if random_state < 0:
            raise ValueError(f"random_state must be non-negative, not {random_state}")
        return int(random_state)
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2**31 - 1))
    raise ValueError(f"random_state must be None, an int or a numpy.random.RandomState, not {random_state!r}")


class TruncatedSVD(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Dimensionality reduction by truncated SVD (LSA), computed by :func:`svdkit.svds`.

    scikit-learn's :class:`sklearn.decomposition.TruncatedSVD` interface: the same
    parameters, attributes and methods. The decomposition is svdkit's randomized method,
    whose results are fixed to the last bit (the same for every thread count and machine,
    and for X held dense, CSR or CSC); ``transform`` and ``inverse_transform`` are the
    library's products, with the same property.

    Parameters
    ----------
    n_components : int, default=2
        Dimensionality of the output, ``1 <= n_components <= min(n_samples, n_features)``
        (scikit-learn requires fewer than n_features for arpack; svdkit accepts both).
    algorithm : {"randomized"}, default="randomized"
        Only svdkit's randomized method; "arpack" raises ValueError.
    n_iter : int, default=5
        Power iterations.
    n_oversamples : int, default=10
        Extra columns of the test matrix.
    power_iteration_normalizer : {"auto", "QR", "LU", "none"}, default="auto"
        Accepted for compatibility: svdkit re-orthonormalises by QR at every step.
    random_state : int, RandomState instance or None, default=None
        The seed of svdkit's counter-based test matrix. None means seed 0, so that
        results are reproducible (scikit-learn's None draws a random state); a
        RandomState draws the seed from it.
    tol : float, default=0.0
        0: exactly `n_iter` iterations. A positive value: svdkit's tolerance
        (:func:`svdkit.svds`), an estimated bound of the residual's spectral norm relative
        to the largest singular value.

    Attributes
    ----------
    components_ : ndarray of shape (n_components, n_features)
        The right singular vectors of X (rows).
    explained_variance_ : ndarray of shape (n_components,)
        Variance of the training samples transformed by each component (NumPy's var,
        as scikit-learn computes it).
    explained_variance_ratio_ : ndarray of shape (n_components,)
        Its fraction of the total variance of X.
    singular_values_ : ndarray of shape (n_components,)
        The singular values, decreasing.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during fit, when X has string column names.
    """

    _parameter_constraints: dict = {}

    def __init__(self, n_components=2, *, algorithm="randomized", n_iter=5, n_oversamples=10,
                 power_iteration_normalizer="auto", random_state=None, tol=0.0):
        self.n_components = n_components
        self.algorithm = algorithm
        self.n_iter = n_iter
        self.n_oversamples = n_oversamples
        self.power_iteration_normalizer = power_iteration_normalizer
        self.random_state = random_state
        self.tol = tol

    def _check_params(self, n_features):
        if self.algorithm != "randomized":
            raise ValueError(f"algorithm must be 'randomized' (svdkit's method), not {self.algorithm!r}")
        if self.power_iteration_normalizer not in ("auto", "QR", "LU", "none"):
            raise ValueError("power_iteration_normalizer must be 'auto', 'QR', 'LU' or 'none', not "
                             f"{self.power_iteration_normalizer!r}")
        if not isinstance(self.n_components, numbers.Integral) or self.n_components < 1:
            raise ValueError(f"n_components must be a positive integer, not {self.n_components!r}")
        if self.n_components > n_features:
            raise ValueError(f"n_components({self.n_components}) must be <= n_features({n_features}).")
        if not isinstance(self.tol, numbers.Real) or self.tol < 0:
            raise ValueError(f"tol must be a non-negative number, not {self.tol!r}")

    def fit(self, X, y=None):
        """Fit the model on training data X.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training data.
        y : Ignored
            Not used, present for API consistency by convention.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        self.fit_transform(X)
        return self

    def fit_transform(self, X, y=None):
        """Fit the model to X and reduce X's dimensionality.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training data.
        y : Ignored
            Not used, present for API consistency by convention.

        Returns
        -------
        X_new : ndarray of shape (n_samples, n_components)
            ``X @ components_.T``, always dense.
        """
        X = self._validate_data(X, accept_sparse=["csr", "csc"], ensure_min_features=2,
                                dtype=[np.float64, np.float32])
        self._check_params(X.shape[1])
        if self.n_components > X.shape[0]:
            raise ValueError(f"n_components({self.n_components}) must be <= n_samples({X.shape[0]}).")
        _, s, vh = _svds(X, self.n_components, self.n_oversamples, self.n_iter,
                         self.tol if self.tol > 0 else None, _seed(self.random_state), None, False)
        vh = np.asarray(vh, dtype=np.float64)
        self.components_ = vh
        Xt = _product(X, vh.T)
        self.explained_variance_ = exp_var = np.var(Xt, axis=0)
        if sp.issparse(X):
            _, full_var = mean_variance_axis(X, axis=0)
            full_var = full_var.sum()
        else:
            full_var = np.var(X, axis=0).sum()
        self.explained_variance_ratio_ = exp_var / full_var
        self.singular_values_ = np.asarray(s, dtype=np.float64)
        return Xt

    def transform(self, X):
        """Reduce X's dimensionality: ``X @ components_.T`` by the library's product.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            New data.

        Returns
        -------
        X_new : ndarray of shape (n_samples, n_components)
            Always dense.
        """
        check_is_fitted(self)
        X = self._validate_data(X, accept_sparse=["csr", "csc"], reset=False, dtype=[np.float64, np.float32])
        return _product(X, self.components_.T)

    def inverse_transform(self, X):
        """Map X back to the original space: ``X @ components_`` by the library's product.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_components)
            Reduced data.

        Returns
        -------
        X_original : ndarray of shape (n_samples, n_features)
            Always dense.
        """
        check_is_fitted(self)
        X = check_array(X, dtype=[np.float64, np.float32])
        return _product(X, self.components_)

    @property
    def _n_features_out(self):
        return self.components_.shape[0]

    def _more_tags(self):
        return {"preserves_dtype": [np.float64]}
