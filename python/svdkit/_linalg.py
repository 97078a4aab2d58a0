"""NumPy's linear-algebra interface for real matrices, computed by svdkit.

The functions follow ``numpy.linalg`` (signatures, defaults, shapes, dtypes, stacked
``(..., M, N)`` input, errors) and add keyword-only options of their own (``algorithm``,
``engine``, ``threads``, ...). Everything
numerical happens in the C++ library (through ``svdkit._svdkit``); this module only
checks arguments, converts dtypes and shapes results as NumPy does.
"""

import operator
import warnings

import numpy as np

from . import _svdkit
from ._svdkit import LinAlgError

__all__ = ["svd", "lstsq", "pinv", "matrix_rank", "cond", "decompose", "Decomposition",
           "LinAlgError"]

_ndarray = np.ndarray
_f64 = np.dtype(np.float64)
_f32 = np.dtype(np.float32)
_eps64 = float(np.finfo(np.float64).eps)
_eps32 = float(np.finfo(np.float32).eps)


# --------------------------------------------------------------------------------------
# Argument handling (NumPy's rules for real input)

def _makearray(a):
    # As numpy.linalg: the array, and how to give results the input's (sub)class back.
    new = np.asarray(a)
    wrap = getattr(a, "__array_prepare__", new.__array_wrap__)
    return new, wrap


def _real_type(a):
    """The dtype the results have for input `a` (float32 stays float32, integers and bool
    become float64); TypeError for dtypes svdkit does not decompose."""
    t = a.dtype
    if t.kind == "f" and t.itemsize in (4, 8):  # either byte order
        return _f64 if t.itemsize == 8 else _f32
    if t.kind in "biu":
        return _f64
    if t.kind == "c":
        raise TypeError(f"array type {t} is not supported: svdkit decomposes real matrices only "
                        "(use numpy.linalg for complex input)")
    raise TypeError(f"array type {t} is unsupported in linalg")


def _common_type(*arrays):
    # float32 only when every input is float32, as NumPy's single-precision results.
    types = [_real_type(a) for a in arrays]
    return _f32 if all(t == _f32 for t in types) else _f64


def _as_f64(a):
    return a if a.dtype == _f64 else a.astype(_f64)


_INT_MAX = 2**31 - 1


def _int_option(name, value, low, high=_INT_MAX):
    """An integer option in [low, high] (by default a C int: at most 2**31 - 1)."""
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {v}")
    return v


def _threads(threads):
    return 0 if threads is None else _int_option("threads", threads, 0)


_ALGORITHMS = ("classic", "blocked")


def _algorithm(algorithm):
    if not (isinstance(algorithm, str) and algorithm in _ALGORITHMS):
        raise ValueError(f"algorithm must be 'classic' or 'blocked', not {algorithm!r}")
    return algorithm


def _engine(engine):
    if not (isinstance(engine, str) and engine in ("fast", "reference")):
        raise ValueError(f"engine must be 'fast' or 'reference', not {engine!r}")
    return engine


def _passes(max_passes, retry_passes):
    return _int_option("max_passes", max_passes, 1), _int_option("retry_passes", retry_passes, 0)


def _relative_cutoff(rcond):
    """rcond of a solve as lstsq and Decomposition take it: None (the library's default,
    eps * max(M, N) of the decomposed matrix) or a float, a negative one meaning machine
    epsilon (NumPy's legacy rcond=-1)."""
    if rcond is None:
        return None
    r = float(rcond)
    return _eps64 if r < 0 else r


def _lstsq_rcond(rcond, m, n):
    """The relative cutoff of a least-squares problem with an M x N matrix A, as a float:
    NumPy 1.24's rules, "warn" included (a FutureWarning, then machine epsilon). None is
    eps * max(M, N) of A itself, also where a smaller matrix (the R factor of a QR
    reduction) is decomposed in its place."""
    if isinstance(rcond, str) and rcond == "warn":
        warnings.warn(
            "`rcond` parameter will change to the default of machine precision times "
            "``max(M, N)`` where M and N are the input matrix dimensions.\nTo use the "
            "future default and silence this warning we advise to pass `rcond=None`, to "
            "keep using the old, explicitly pass `rcond=-1`.", FutureWarning, stacklevel=3)
        rcond = -1
    r = _relative_cutoff(rcond)
    return _eps64 * max(m, n) if r is None else r


def _assert_stacked_2d(*arrays):
    for a in arrays:
        if a.ndim < 2:
            raise LinAlgError(f"{a.ndim}-dimensional array given. Array must be at least "
                              "two-dimensional")


def _assert_2d(*arrays):
    for a in arrays:
        if a.ndim != 2:
            raise LinAlgError(f"{a.ndim}-dimensional array given. Array must be "
                              "two-dimensional")


def _is_empty_2d(a):
    return a.size == 0 and a.shape[-1] * a.shape[-2] == 0


def _scalar_or_array(r):
    # NumPy's convention: a 0-d result comes back as a scalar.
    return r[()] if r.ndim == 0 else r


# --------------------------------------------------------------------------------------
# The NumPy interface

def svd(a, full_matrices=True, compute_uv=True, hermitian=False, *, algorithm="classic",
        engine="fast", threads=None, sorted=True, max_passes=30, retry_passes=300):
    """Singular value decomposition ``a = u @ np.diag(s) @ vh`` of real matrices.

    A drop-in for :func:`numpy.linalg.svd` on real input, with results fixed to the last
    bit: the same on every run, every machine and every thread count.

    Parameters
    ----------
    a : (..., M, N) array_like
        A real matrix, or a stack of them (decomposed in parallel on the library's
        threads). float32 input is decomposed in double precision and returned as
        float32; integer and bool input gives float64.
    full_matrices : bool, optional
        If True (default), `u` and `vh` are square, (..., M, M) and (..., N, N): the thin
        factors completed to orthogonal matrices, deterministically. If False, they are
        (..., M, K) and (..., K, N) with K = min(M, N).
    compute_uv : bool, optional
        Whether to compute `u` and `vh` as well as `s` (default True).
    hermitian : bool, optional
        Accepted for compatibility with NumPy; the decomposition is the same for
        symmetric input.
    algorithm : {"classic", "blocked"}, keyword-only
        Which algorithm decomposes. Each has bits of its own, the same on every machine,
        instruction set and thread count, and never changed from release to release.
        "classic" (the default in this release): Householder bidiagonalisation one
        reflector at a time and implicit-shift QR on the bidiagonal, the results of
        every earlier release. "blocked": QR first on tall input, blocked
        bidiagonalisation and divide and conquer on the bidiagonal, for large matrices.
        Another value raises ValueError.
    engine : {"fast", "reference"}, keyword-only
        Under "classic", the library's restructured engine (default) or the reference
        implementation; both give the same bits. Not used by "blocked".
    threads : int or None, keyword-only
        Most threads the library may use. None (default) or 0: the library's default, the
        processors this process may run on (its CPU affinity, within its cgroup's CPU
        quota); small problems run on the calling thread alone. Results do not depend on
        it.
    sorted : bool, keyword-only
        If True (default), `s` decreases, as NumPy's; if False, the values (and the
        columns of `u` and rows of `vh` with them) are in the order the decomposition
        finished them.
    max_passes, retry_passes : int, keyword-only
        Pass limit of the QR iteration per singular value (default 30, >= 1); when it is
        reached the matrix is decomposed again with `retry_passes` (default 300) when
        that is larger, and should that not finish either, by Jacobi rotations; a
        `retry_passes` no larger than `max_passes` goes straight to the rotations.
        ``retry_passes=0``: an error right after `max_passes`. Only matrices that reach
        the limit are affected.

    Returns
    -------
    u : (..., M, M) or (..., M, K) ndarray
        Left singular vectors as columns; only when `compute_uv` is True. An ndarray
        subclass input (such as numpy.matrix) gives the same subclass, as in NumPy.
    s : (..., K) ndarray
        The singular values, non-negative.
    vh : (..., N, N) or (..., K, N) ndarray
        The right singular vectors as rows (Vᵀ); only when `compute_uv` is True.

    Raises
    ------
    LinAlgError
        If `a` has fewer than two dimensions, holds NaN or infinity (the message and the
        attributes ``row``, ``col`` and, for a stack, ``index`` name the first one), or
        the decomposition does not converge (``code`` "no convergence").
    TypeError
        For complex or other non-real dtypes.

    Examples
    --------
    >>> import numpy as np, svdkit
    >>> a = np.array([[3.0, 2.0, 2.0], [2.0, 3.0, -2.0]])
    >>> u, s, vh = svdkit.svd(a, full_matrices=False)
    >>> s
    array([5., 3.])
    >>> np.allclose(a, u @ np.diag(s) @ vh)
    True
    >>> u, s, vh = svdkit.svd(np.random.default_rng(0).random((10, 4, 3)))
    >>> u.shape, s.shape, vh.shape
    ((10, 4, 4), (10, 3), (10, 3, 3))
    """
    # The common case (a float64 ndarray) goes straight to the library.
    if type(a) is _ndarray and a.dtype == _f64 and a.ndim >= 2:
        wrap = None
        t = _f64
    else:
        a, wrap = _makearray(a)
        _assert_stacked_2d(a)
        t = _real_type(a)
        a = _as_f64(a)
        if type(a) is not _ndarray:
            a = a.view(_ndarray)
    r = _svdkit.svd(a, full_matrices, compute_uv, _algorithm(algorithm), _engine(engine),
                    _threads(threads), sorted, *_passes(max_passes, retry_passes))
    if not compute_uv:
        return r if t is _f64 else r.astype(t)
    u, s, vh = r
    if t is not _f64:
        u, s, vh = u.astype(t), s.astype(t), vh.astype(t)
    if wrap is not None:
        u, vh = wrap(u), wrap(vh)
    return u, s, vh


def lstsq(a, b, rcond=None, *, algorithm="classic", engine="fast", threads=None):
    """Minimum-norm least-squares solution of ``a @ x = b``.

    A drop-in for :func:`numpy.linalg.lstsq` on real input: x minimises the 2-norm
    ``|b - a @ x|`` and, among the minimisers, has the smallest norm. Computed from
    svdkit's decomposition of `a`, bit-reproducibly.

    Parameters
    ----------
    a : (M, N) array_like
        Coefficient matrix.
    b : {(M,), (M, K)} array_like
        Right-hand side(s).
    rcond : float, None or "warn", optional
        Singular values ``<= rcond * s.max()`` count as zero. None (default): machine
        epsilon times max(M, N), NumPy's future default. A negative value means machine
        epsilon, as NumPy's legacy ``rcond=-1``; "warn" (NumPy 1.24's default) too, after
        NumPy's FutureWarning.
    algorithm, engine, threads : keyword-only
        As in :func:`svd` (algorithm "classic" by default).

    Returns
    -------
    x : {(N,), (N, K)} ndarray
        The least-squares solution.
    residuals : {(1,), (K,), (0,)} ndarray
        Sums of squared residuals, per column of b: ``|b - a @ x|**2`` (computed by the
        library in a fixed order, so their bits are reproducible too). Empty unless
        rank == N and M > N.
    rank : numpy.int32
        Numerical rank of `a` for the cutoff.
    s : (min(M, N),) ndarray
        Singular values of `a`, decreasing.

    Raises
    ------
    LinAlgError
        If a or b is not two-dimensional (b may be one-dimensional), their first
        dimensions differ, an entry is NaN or infinite, or the decomposition does not
        converge.

    Examples
    --------
    >>> import numpy as np, svdkit
    >>> a = np.array([[2.0, 0.0], [1.0, 1.0], [0.0, 2.0]])
    >>> x, res, rank, s = svdkit.lstsq(a, [2.0, 3.0, 4.0])
    >>> x
    array([1., 2.])
    >>> rank
    2
    """
    a, _ = _makearray(a)
    b, wrap = _makearray(b)
    is_1d = b.ndim == 1
    if is_1d:
        b = b[:, np.newaxis]
    _assert_2d(a, b)
    m, n = a.shape
    if b.shape[0] != m:
        raise LinAlgError("Incompatible dimensions")
    t = _common_type(a, b)
    rcond = _lstsq_rcond(rcond, m, n)
    a64 = _as_f64(a).view(_ndarray)
    b64 = _as_f64(b).view(_ndarray)
    x, resids, s, rank = _svdkit.lstsq(a64, b64, rcond, _algorithm(algorithm), _engine(engine),
                                       _threads(threads))
    if is_1d:
        x = x[:, 0]
    return wrap(x.astype(t)), wrap(resids.astype(t, copy=False)), np.int32(rank), \
        s.astype(t, copy=False)


def pinv(a, rcond=1e-15, hermitian=False, *, algorithm="classic", engine="fast", threads=None):
    """Moore-Penrose pseudo-inverse of a matrix or a stack of matrices.

    A drop-in for :func:`numpy.linalg.pinv` on real input, computed by svdkit's
    decomposition and back-substitution.

    Parameters
    ----------
    a : (..., M, N) array_like
        Matrix or stack of matrices.
    rcond : (...) array_like of float, optional
        Singular values ``<= rcond * s.max()`` count as zero (default 1e-15), one value
        or one per matrix; must be >= 0.
    hermitian : bool, optional
        Accepted for compatibility with NumPy.
    algorithm, engine, threads : keyword-only
        As in :func:`svd` (algorithm "classic" by default).

    Returns
    -------
    B : (..., N, M) ndarray
        The pseudo-inverse; the input's subclass for an ndarray subclass, as in NumPy.

    Raises
    ------
    LinAlgError
        For non-finite input or when the decomposition does not converge.

    Examples
    --------
    >>> import numpy as np, svdkit
    >>> a = np.array([[2.0, 0.0], [1.0, 1.0], [0.0, 2.0]])
    >>> np.allclose(a @ svdkit.pinv(a) @ a, a)
    True
    """
    a, wrap = _makearray(a)
    rcond = np.asarray(rcond, dtype=_f64)
    algorithm = _algorithm(algorithm)
    _assert_stacked_2d(a)
    if _is_empty_2d(a):
        m, n = a.shape[-2:]
        return wrap(np.empty(a.shape[:-2] + (n, m), dtype=a.dtype))
    t = _real_type(a)
    a = _as_f64(a).view(_ndarray)
    rc = np.broadcast_to(rcond, a.shape[:-2]).ravel() if rcond.ndim else [float(rcond)]
    res = _svdkit.pinv(a, list(map(float, rc)), algorithm, _engine(engine), _threads(threads))
    return wrap(res if t is _f64 else res.astype(t))


def matrix_rank(A, tol=None, hermitian=False, *, algorithm="classic", engine="fast",
                threads=None):
    """Numerical rank: the number of singular values above a tolerance.

    A drop-in for :func:`numpy.linalg.matrix_rank` on real input.

    Parameters
    ----------
    A : {(M,), (..., M, N)} array_like
        Input vector or stack of matrices. For fewer than two dimensions the rank is 1
        unless every entry is zero.
    tol : (...) array_like, float, optional
        Values ``<= tol`` count as zero: the library's absolute cutoff, one for every
        matrix or one per matrix; must be >= 0. None (default):
        ``S.max() * max(M, N) * eps`` with the epsilon of the input's precision (float32
        input: float32's), as NumPy.
    hermitian : bool, optional
        Accepted for compatibility with NumPy.
    algorithm, engine, threads : keyword-only
        As in :func:`svd` (algorithm "classic" by default).

    Returns
    -------
    rank : (...) array_like
        Rank of A (a NumPy integer for one matrix). An empty matrix has rank 0.

    Examples
    --------
    >>> import numpy as np, svdkit
    >>> svdkit.matrix_rank(np.eye(4))
    4
    >>> svdkit.matrix_rank(np.ones((4, 4)))
    1
    """
    A = np.asarray(A)
    algorithm = _algorithm(algorithm)
    if A.ndim < 2:
        return int(not np.all(A == 0))
    t = _real_type(A)
    a = _as_f64(A)
    if tol is None:
        eps = _eps32 if t is _f32 else _eps64
        r = _svdkit.rank(a, [eps * max(A.shape[-2:])], False, algorithm, _engine(engine),
                         _threads(threads))
        return _scalar_or_array(r)
    # The library's absolute cutoff: one for the whole stack, or one per matrix (tol and
    # the stack broadcast against each other, as NumPy's comparison would).
    tol = np.asarray(tol, dtype=_f64)
    if not np.all(tol >= 0):
        raise ValueError("tol must be non-negative numbers")
    if tol.ndim:
        lead = np.broadcast_shapes(a.shape[:-2], tol.shape)
        a = np.broadcast_to(a, lead + a.shape[-2:])
        tol = np.broadcast_to(tol, lead)
    r = _svdkit.rank(a, tol.ravel().tolist(), True, algorithm, _engine(engine), _threads(threads))
    return _scalar_or_array(r)


_COND_ORDERS = "p=None, 2 and -2"
_COND_EMPTY = "cond is not defined on empty arrays"


def cond(x, p=None, *, algorithm="classic", engine="fast", threads=None):
    """Condition number of a matrix in the 2-norm, from its singular values.

    A drop-in for :func:`numpy.linalg.cond` on real input for ``p`` = None, 2 and -2.

    Parameters
    ----------
    x : (..., M, N) array_like
        Matrix or stack of matrices.
    p : {None, 2, -2}, optional
        None or 2 (default): ``s.max() / s.min()``, inf for a singular matrix;
        -2: ``s.min() / s.max()``. Other orders raise ValueError (use
        :func:`numpy.linalg.cond` for them).
    algorithm, engine, threads : keyword-only
        As in :func:`svd` (algorithm "classic" by default).

    Returns
    -------
    c : {float, (...) ndarray}
        The condition number (a NumPy scalar for one matrix).

    Raises
    ------
    LinAlgError
        For an empty matrix, non-finite input, or no convergence.
    ValueError
        For an unsupported `p`.

    Examples
    --------
    >>> import numpy as np, svdkit
    >>> svdkit.cond(np.array([[1.0, 0.0], [0.0, 4.0]]))
    4.0
    """
    x = np.asarray(x)
    algorithm = _algorithm(algorithm)
    if not (p is None or (not isinstance(p, str) and p in (2, -2))):
        raise ValueError(f"svdkit.cond supports {_COND_ORDERS} (from the singular values), "
                         f"not p={p!r}; numpy.linalg.cond computes the other norms")
    _assert_stacked_2d(x)
    if _is_empty_2d(x):
        raise LinAlgError(_COND_EMPTY)
    t = _real_type(x)
    a = _as_f64(x)
    r = _svdkit.cond(a, p == -2, algorithm, _engine(engine), _threads(threads))
    if t is _f32:
        r = r.astype(_f32)
    return _scalar_or_array(np.asarray(r))


# --------------------------------------------------------------------------------------
# What NumPy does not have: the decomposition as an object

class Decomposition:
    """The singular value decomposition of one matrix, kept for solves and queries.

    Made by :func:`decompose`. ``s``, ``u`` and ``vh`` are read-only arrays (thin:
    K = min(M, N)); ``solve``, ``pinv``, ``rank`` and ``cond`` reuse the decomposition
    and give the same bits as :func:`lstsq`, :func:`pinv`, :func:`matrix_rank` and
    :func:`cond` on the matrix.
    """

    __slots__ = ("_d", "_dtype")

    def __init__(self, impl, dtype):
        self._d = impl
        self._dtype = dtype

    def _out(self, r):
        return r if self._dtype is _f64 else r.astype(self._dtype)

    @property
    def s(self):
        """Singular values (K,), decreasing unless made with ``sorted=False``."""
        return self._out(self._d.s)

    @property
    def u(self):
        """Left singular vectors as columns, (M, K)."""
        return self._out(self._d.u)

    @property
    def vh(self):
        """Right singular vectors as rows (Vᵀ), (K, N)."""
        return self._out(self._d.vh)

    @property
    def shape(self):
        """Shape (M, N) of the decomposed matrix."""
        return self._d.shape

    @property
    def info(self):
        """How the decomposition was obtained: a dict with ``method`` ("qr",
        "qr_retried" or "jacobi"), ``scale_exponent`` (the matrix was decomposed as
        2**-e * A), ``zeroed_entries`` (entries of A held as zero in that scaled copy),
        ``algorithm``, ``engine`` and ``sorted``."""
        return self._d.info

    def solve(self, b, rcond=None):
        """Minimum-norm least-squares x with ``a @ x ≈ b``; b (M,) or (M, K).

        rcond: values ``<= rcond * s.max()`` count as zero; None: eps * max(M, N); a
        negative value: machine epsilon (as :func:`lstsq`).
        """
        b = np.asarray(b)
        _real_type(b)
        is_1d = b.ndim == 1
        b2 = b[:, np.newaxis] if is_1d else b
        _assert_2d(b2)
        if b2.shape[0] != self._d.shape[0]:
            raise LinAlgError("Incompatible dimensions")
        x = self._d.solve(_as_f64(b2), _relative_cutoff(rcond))
        return self._out(x[:, 0] if is_1d else x)

    def pinv(self, rcond=None):
        """Pseudo-inverse (N, M); rcond as in :meth:`solve`."""
        return self._out(self._d.pinv(_relative_cutoff(rcond)))

    def rank(self, rcond=None):
        """Number of singular values ``> rcond * s.max()``; rcond as in :meth:`solve`."""
        return self._d.rank(_relative_cutoff(rcond))

    def cond(self):
        """2-norm condition number ``s.max() / s.min()`` (inf when singular); LinAlgError
        for an empty matrix, as :func:`cond`."""
        if 0 in self._d.shape:
            raise LinAlgError(_COND_EMPTY)
        return self._d.cond()

    def cutoff(self, rcond=None):
        """The absolute cutoff ``rcond * s.max()`` below which values count as zero."""
        return self._d.cutoff(_relative_cutoff(rcond))

    def __repr__(self):
        m, n = self.shape
        return f"<svdkit.Decomposition of a {m}x{n} matrix, method {self.info['method']}>"


def decompose(a, *, algorithm="classic", engine="fast", threads=None, sorted=True, max_passes=30,
              retry_passes=300):
    """Decompose one matrix and keep the result: ``d.s``, ``d.u``, ``d.vh``,
    ``d.solve(b)``, ``d.pinv()``, ``d.rank()``, ``d.cond()``, ``d.info``.

    Parameters
    ----------
    a : (M, N) array_like
        A real matrix.
    algorithm, engine, threads, sorted, max_passes, retry_passes : keyword-only
        As in :func:`svd` (algorithm "classic" by default); the decomposition's solves,
        pseudo-inverse, rank and condition number are those of the same algorithm.

    Returns
    -------
    Decomposition

    Raises
    ------
    LinAlgError
        For non-finite input or no convergence; also when `a` is not two-dimensional.

    Examples
    --------
    >>> import numpy as np, svdkit
    >>> d = svdkit.decompose(np.array([[2.0, 0.0], [1.0, 1.0], [0.0, 2.0]]))
    >>> d.rank(), d.info["method"]
    (2, 'qr')
    >>> d.solve([2.0, 3.0, 4.0])
    array([1., 2.])
    """
    a = np.asarray(a)
    _assert_2d(a)
    t = _real_type(a)
    impl = _svdkit.Decomposition(_as_f64(a), _algorithm(algorithm), _engine(engine),
                                 _threads(threads), sorted, *_passes(max_passes, retry_passes))
    return Decomposition(impl, t)
