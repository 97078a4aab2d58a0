"""The numpy.linalg contract: for real input, svdkit's functions return what NumPy's
return (shapes, dtypes, result types, subclasses) and raise what NumPy raises."""

import inspect
import re

import numpy as np
import pytest

import svdkit

from conftest import RATIO_LIMIT, orthogonality_ratio, reconstruction_ratio, values_ratio

SHAPES = [(3, 3), (5, 3), (3, 5), (1, 1), (1, 4), (4, 1), (2, 3, 3), (2, 4, 6, 5),
          (0, 3), (3, 0), (0, 0), (2, 0, 3), (0, 2, 3), (3, 2, 0)]


# ----------------------------------------------------------------------------------------
# Signatures

@pytest.mark.parametrize("name", ["svd", "pinv", "matrix_rank", "cond"])
def test_positional_signature_is_numpys(name):
    ours = inspect.signature(getattr(svdkit, name)).parameters
    theirs = inspect.signature(getattr(np.linalg, name)).parameters
    positional = [p for p in ours.values() if p.kind is not p.KEYWORD_ONLY]
    assert [(p.name, p.default) for p in positional] == \
        [(p.name, p.default) for p in theirs.values()]


def test_lstsq_signature_has_numpys_future_default():
    params = inspect.signature(svdkit.lstsq).parameters
    assert [(p.name, p.default) for p in params.values() if p.kind is not p.KEYWORD_ONLY] == \
        [("a", inspect.Parameter.empty), ("b", inspect.Parameter.empty), ("rcond", None)]


# ----------------------------------------------------------------------------------------
# svd

@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("full_matrices", [False, True])
def test_svd_shapes_dtypes_and_accuracy_match_numpy(shape, full_matrices, rng):
    a = rng.standard_normal(shape)
    u, s, vh = svdkit.svd(a, full_matrices=full_matrices)
    nu, ns, nvh = np.linalg.svd(a, full_matrices=full_matrices)
    assert (u.shape, s.shape, vh.shape) == (nu.shape, ns.shape, nvh.shape)
    assert u.dtype == s.dtype == vh.dtype == np.float64
    assert type(u) is type(s) is type(vh) is np.ndarray
    assert u.flags.c_contiguous and vh.flags.c_contiguous
    assert values_ratio(s, ns) < RATIO_LIMIT
    assert reconstruction_ratio(a, u, s, vh) < RATIO_LIMIT
    assert orthogonality_ratio(u) < RATIO_LIMIT
    assert orthogonality_ratio(np.swapaxes(vh, -1, -2)) < RATIO_LIMIT


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_svd_values_only_match_numpy_and_the_full_decomposition(shape, rng):
    a = rng.standard_normal(shape)
    s = svdkit.svd(a, compute_uv=False)
    ns = np.linalg.svd(a, compute_uv=False)
    assert s.shape == ns.shape and s.dtype == ns.dtype and type(s) is np.ndarray
    assert values_ratio(s, ns) < RATIO_LIMIT
    assert np.array_equal(s, svdkit.svd(a, full_matrices=False)[1])


def test_svd_default_is_full_matrices(rng):
    a = rng.standard_normal((4, 4))
    for x, y in zip(svdkit.svd(a), svdkit.svd(a, True, True, False)):
        assert np.array_equal(x, y)


@pytest.mark.parametrize("shape", [(6, 2), (2, 6), (3, 7, 4), (2, 4, 7), (0, 3), (3, 0), (1, 5)], ids=str)
def test_full_matrices_complete_the_thin_factors(shape, rng):
    a = rng.standard_normal(shape)
    u, s, vh = svdkit.svd(a)
    tu, ts, tvh = svdkit.svd(a, full_matrices=False)
    k = min(shape[-2:])
    # The completion keeps the thin factors as they are and adds orthonormal columns.
    assert np.array_equal(u[..., :k], tu) and np.array_equal(vh[..., :k, :], tvh)
    assert np.array_equal(s, ts)
    assert orthogonality_ratio(u) < RATIO_LIMIT
    assert orthogonality_ratio(np.swapaxes(vh, -1, -2)) < RATIO_LIMIT
    assert reconstruction_ratio(a, u, s, vh) < RATIO_LIMIT


def test_full_matrices_of_empty_matrices_are_numpys_identities():
    for shape in [(0, 3), (3, 0), (2, 0, 4)]:
        for x, y in zip(svdkit.svd(np.zeros(shape)), np.linalg.svd(np.zeros(shape))):
            assert x.shape == y.shape and np.array_equal(x, y)


@pytest.mark.parametrize("dtype, result", [
    (np.float64, np.float64), (np.float32, np.float32), (np.int8, np.float64),
    (np.int32, np.float64), (np.int64, np.float64), (np.uint16, np.float64),
    (np.bool_, np.float64)])
def test_svd_result_dtype_is_numpys(dtype, result, rng):
    a = (rng.standard_normal((4, 4)) * 3).astype(dtype)
    u, s, vh = svdkit.svd(a)
    assert u.dtype == s.dtype == vh.dtype == result == np.linalg.svd(a)[1].dtype
    assert svdkit.svd(a, compute_uv=False).dtype == result


def test_float32_is_computed_in_double_then_rounded(rng):
    a = rng.standard_normal((6, 4)).astype(np.float32)
    u, s, vh = svdkit.svd(a, full_matrices=False)
    u64, s64, vh64 = svdkit.svd(a.astype(np.float64), full_matrices=False)
    assert np.array_equal(s, s64.astype(np.float32))
    assert np.array_equal(u, u64.astype(np.float32))
    assert np.array_equal(vh, vh64.astype(np.float32))


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_complex_input_is_a_type_error_naming_the_dtype(dtype):
    with pytest.raises(TypeError, match=np.dtype(dtype).name):
        svdkit.svd(np.eye(3, dtype=dtype))


@pytest.mark.parametrize("a", [np.eye(2, dtype=np.float16), np.eye(2, dtype=np.longdouble),
                               np.array([["a", "b"], ["c", "d"]]),
                               np.array([[1, None]], dtype=object)], ids=str)
def test_unsupported_dtypes_raise_type_error_like_numpy(a):
    with pytest.raises(TypeError):
        np.linalg.svd(a)
    with pytest.raises(TypeError):
        svdkit.svd(a)


@pytest.mark.parametrize("a", [[[3.0, 0.0], [0.0, 2.0]], ((3, 0), (0, 2)), [[True, False], [False, True]]],
                         ids=["list", "tuple of ints", "bools"])
def test_array_likes_are_accepted(a):
    for x, y in zip(svdkit.svd(a), np.linalg.svd(a)):
        assert x.shape == y.shape and x.dtype == y.dtype
    assert svdkit.svd(a, compute_uv=False).tolist() == sorted(np.abs(np.diag(np.asarray(a, float))).tolist(), reverse=True)


@pytest.mark.parametrize("func", [svdkit.svd, svdkit.pinv, svdkit.cond])
@pytest.mark.parametrize("a", [np.ones(3), np.float64(2.0), [], np.array([])],
                         ids=["1-d", "0-d", "empty list", "empty 1-d"])
def test_fewer_than_two_dimensions_is_numpys_linalg_error(a, func):
    with pytest.raises(np.linalg.LinAlgError, match="Array must be at least two-dimensional"):
        func(a)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_subclass_comes_back_as_numpy_returns_it():
    m = np.matrix([[3.0, 1.0], [1.0, 2.0]])
    ours, theirs = svdkit.svd(m), np.linalg.svd(m)
    assert [type(x) for x in ours] == [type(x) for x in theirs] == [np.matrix, np.ndarray, np.matrix]
    assert type(svdkit.svd(m, compute_uv=False)) is type(np.linalg.svd(m, compute_uv=False))
    assert type(svdkit.pinv(m)) is type(np.linalg.pinv(m)) is np.matrix
    assert type(svdkit.matrix_rank(m)) is type(np.linalg.matrix_rank(m))
    assert type(svdkit.cond(m)) is type(np.linalg.cond(m))


class Tagged(np.ndarray):
    """An ndarray subclass that keeps a tag through __array_finalize__."""

    def __array_finalize__(self, obj):
        self.tag = getattr(obj, "tag", "none")


def test_other_subclasses_are_wrapped_like_numpy():
    a = np.arange(6.0).reshape(3, 2).view(Tagged)
    a.tag = "kept"
    u, s, vh = svdkit.svd(a, full_matrices=False)
    nu, ns, nvh = np.linalg.svd(a, full_matrices=False)
    assert (type(u), type(s), type(vh)) == (type(nu), type(ns), type(nvh))
    assert u.tag == nu.tag and vh.tag == nvh.tag


# ----------------------------------------------------------------------------------------
# lstsq

@pytest.mark.parametrize("m, n, k", [(6, 3, None), (6, 3, 1), (6, 3, 4), (3, 6, None), (3, 6, 2),
                                     (4, 4, 2), (5, 2, 0), (0, 3, None), (3, 0, 2), (0, 0, 1)])
def test_lstsq_matches_numpy(m, n, k, rng):
    a = rng.standard_normal((m, n))
    b = rng.standard_normal((m,) if k is None else (m, k))
    x, res, rank, s = svdkit.lstsq(a, b)
    nx, nres, nrank, ns = np.linalg.lstsq(a, b, rcond=None)
    assert x.shape == nx.shape and res.shape == nres.shape and s.shape == ns.shape
    assert x.dtype == res.dtype == s.dtype == np.float64
    assert type(rank) is type(nrank) and rank == nrank
    assert values_ratio(s, ns) < RATIO_LIMIT
    scale = max(1.0, float(np.max(np.abs(nx), initial=0.0)))
    assert np.allclose(x, nx, rtol=0, atol=1e-12 * scale)
    assert np.allclose(res, nres, rtol=1e-10, atol=1e-12)


def test_lstsq_residuals_only_for_full_column_rank_overdetermined(rng):
    a = np.hstack([rng.standard_normal((6, 2))] * 2)  # rank 2 of 4 columns
    assert svdkit.lstsq(a, np.ones(6))[1].shape == (0,)
    assert svdkit.lstsq(a, np.ones(6))[2] == 2


def test_lstsq_rcond(rng):
    a = np.diag([1.0, 1e-3, 1e-9])
    b = np.ones(3)
    for rcond in [None, 1e-6, 1e-2, 0.0, -1]:
        x, _, rank, _ = svdkit.lstsq(a, b, rcond=rcond)
        nx, _, nrank, _ = np.linalg.lstsq(a, b, rcond=rcond)
        assert rank == nrank
        assert np.allclose(x, nx, rtol=1e-12)


def test_lstsq_rcond_warn_is_numpy_1_24s():
    # NumPy 1.24's default: a FutureWarning, then machine epsilon (rcond=-1).
    a = np.diag([1.0, 1e-3, 1e-15])
    b = np.ones(3)
    with pytest.warns(FutureWarning, match="rcond"):
        x, _, rank, _ = svdkit.lstsq(a, b, rcond="warn")
    with pytest.warns(FutureWarning):
        nx, _, nrank, _ = np.linalg.lstsq(a, b, rcond="warn")
    assert rank == nrank == 3  # eps * 3 would count 1e-15 as zero
    assert np.array_equal(x, svdkit.lstsq(a, b, rcond=-1)[0])
    assert np.allclose(x, nx, rtol=1e-12)


@pytest.mark.parametrize("ta, tb, result", [(np.float32, np.float32, np.float32),
                                            (np.float32, np.int32, np.float64),
                                            (np.int64, np.float64, np.float64)])
def test_lstsq_dtypes(ta, tb, result, rng):
    a = (rng.standard_normal((5, 3)) * 4).astype(ta)
    b = (rng.standard_normal((5, 2)) * 4).astype(tb)
    x, res, _, s = svdkit.lstsq(a, b)
    nx, nres, _, ns = np.linalg.lstsq(a, b, rcond=None)
    assert (x.dtype, res.dtype, s.dtype) == (nx.dtype, nres.dtype, ns.dtype) == (result,) * 3


@pytest.mark.parametrize("a, b", [(np.eye(2), np.ones(3)), (np.ones((2, 2, 2)), np.ones(2)),
                                  (np.ones(2), np.ones(2)), (np.eye(2), np.ones((2, 2, 1)))],
                         ids=["incompatible", "3-d a", "1-d a", "3-d b"])
def test_lstsq_errors_are_numpys(a, b):
    with pytest.raises(np.linalg.LinAlgError) as theirs:
        np.linalg.lstsq(a, b, rcond=None)
    with pytest.raises(svdkit.LinAlgError) as ours:
        svdkit.lstsq(a, b)
    assert str(ours.value) == str(theirs.value)


# ----------------------------------------------------------------------------------------
# pinv, matrix_rank, cond

@pytest.mark.parametrize("shape", [(4, 3), (3, 4), (2, 5, 3), (3, 3), (0, 3), (3, 0), (2, 0, 3), (0, 2, 2)], ids=str)
def test_pinv_matches_numpy(shape, rng):
    a = rng.standard_normal(shape)
    p, np_p = svdkit.pinv(a), np.linalg.pinv(a)
    assert p.shape == np_p.shape and p.dtype == np_p.dtype
    assert np.allclose(p, np_p, rtol=0, atol=1e-12)


def test_pinv_rcond_scalar_and_per_matrix(rng):
    a = np.stack([np.diag([1.0, 1e-8]), np.diag([1.0, 1e-3])])
    assert np.allclose(svdkit.pinv(a, rcond=1e-5), np.linalg.pinv(a, rcond=1e-5))
    per = np.array([1e-9, 1e-2])
    assert np.allclose(svdkit.pinv(a, rcond=per), np.linalg.pinv(a, rcond=per))


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.bool_])
def test_pinv_dtypes(dtype, rng):
    a = (rng.standard_normal((4, 3)) * 3).astype(dtype)
    assert svdkit.pinv(a).dtype == np.linalg.pinv(a).dtype


@pytest.mark.parametrize("A", [np.eye(4), np.ones((4, 4)), np.zeros((3, 5)), np.diag([1.0, 1e-20]),
                               np.ones((2, 3, 3)), np.eye(5, dtype=np.float32),
                               np.diag([1.0, 1e-7]).astype(np.float32)],
                         ids=["eye", "ones", "zeros", "tiny", "stack", "float32 eye", "float32 eps"])
def test_matrix_rank_matches_numpy(A):
    r, nr = svdkit.matrix_rank(A), np.linalg.matrix_rank(A)
    assert np.array_equal(r, nr) and type(r) is type(nr)


@pytest.mark.parametrize("A", [np.float64(0.0), np.float64(3.0), np.zeros(3), [0, 1], []],
                         ids=["0-d zero", "0-d", "1-d zero", "1-d", "empty"])
def test_matrix_rank_of_scalars_and_vectors_is_numpys(A):
    r, nr = svdkit.matrix_rank(A), np.linalg.matrix_rank(A)
    assert r == nr and type(r) is type(nr)


def test_matrix_rank_tol():
    A = np.stack([np.diag([1.0, 1e-3, 1e-6]), np.diag([1.0, 0.5, 0.1])])
    for tol in [1e-4, 0.2, np.array([1e-7, 0.7])]:
        assert np.array_equal(svdkit.matrix_rank(A, tol=tol), np.linalg.matrix_rank(A, tol=tol))


def test_matrix_rank_tol_is_the_librarys_absolute_cutoff():
    # One tol for a stack, one per matrix, and a tol array that broadcasts the matrix: the
    # counts of values > tol, as NumPy's; the library refuses a negative cutoff.
    A = np.stack([np.diag([1.0, 1e-3, 1e-6]), np.diag([1.0, 0.5, 0.1])]).reshape(2, 1, 3, 3)
    for tol in [0.0, 1e-3, np.array([[1e-7], [0.7]]), np.array([1e-7, 0.3, 2.0])]:
        r = svdkit.matrix_rank(A, tol=tol)
        assert np.array_equal(r, np.linalg.matrix_rank(A, tol=tol)) and r.dtype == np.int64
    assert svdkit.matrix_rank(np.diag([2.0, 1.0, 0.5]), tol=np.float32(0.5)) == 2
    with pytest.raises(ValueError, match="tol must be non-negative"):
        svdkit.matrix_rank(np.eye(2), tol=-1.0)


def test_cond_p_minus_2_is_the_inverse_of_cond_per_matrix():
    # min(s) / max(s) from the library's values: exactly 1 / cond where that is exact, 0 for
    # a singular matrix, inf for the zero matrix (as NumPy).
    x = np.stack([np.diag([4.0, 1.0]), np.diag([0.0, 3.0]), np.zeros((2, 2)), np.diag([8.0, 2.0])])
    c = svdkit.cond(x.reshape(2, 2, 2, 2), p=-2)
    assert c.shape == (2, 2) and c.dtype == np.float64
    assert c.ravel().tolist() == [0.25, 0.0, np.inf, 0.25]
    assert svdkit.cond(x[0].astype(np.float32), -2) == np.float32(0.25)


def test_matrix_rank_of_an_empty_matrix_is_zero():
    # NumPy raises from a reduction over no values; svdkit counts none above the cutoff.
    assert svdkit.matrix_rank(np.zeros((0, 3))) == 0
    assert svdkit.matrix_rank(np.zeros((2, 3, 0))).tolist() == [0, 0]


@pytest.mark.parametrize("p", [None, 2, -2])
@pytest.mark.parametrize("x", [np.diag([1.0, 4.0]), np.diag([0.0, 1.0]), np.zeros((2, 2)),
                               np.stack([np.diag([1.0, 2.0]), np.diag([3.0, 0.5]), np.eye(2)]),
                               np.eye(3, dtype=np.float32),
                               np.zeros((0, 2, 3))],
                         ids=["diag", "singular", "zero", "stack", "float32", "empty stack"])
def test_cond_matches_numpy(x, p):
    with np.errstate(all="ignore"):
        c, nc = svdkit.cond(x, p), np.linalg.cond(x, p)
    assert type(c) is type(nc)
    assert np.allclose(c, nc, rtol=1e-12) or (np.shape(nc) != () and np.array_equal(c, nc))


@pytest.mark.parametrize("p", [1, -1, np.inf, -np.inf, "fro", "nuc", 3])
def test_cond_other_norms_name_the_supported_ones(p):
    with pytest.raises(ValueError, match="p=None, 2 and -2"):
        svdkit.cond(np.eye(3), p)


@pytest.mark.parametrize("x", [np.zeros((0, 0)), np.zeros((3, 0)), np.zeros((2, 0, 3))], ids=str)
def test_cond_of_empty_matrices_is_numpys_error(x):
    with pytest.raises(np.linalg.LinAlgError, match="cond is not defined on empty arrays"):
        svdkit.cond(x)


# ----------------------------------------------------------------------------------------
# Errors

def test_linalg_error_is_numpys():
    assert issubclass(svdkit.LinAlgError, np.linalg.LinAlgError)
    assert svdkit.LinAlgError.__module__ == "svdkit"


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_non_finite_input_names_the_first_position(value):
    a = np.ones((4, 5))
    a[2, 3] = value
    a[3, 1] = value
    with pytest.raises(svdkit.LinAlgError, match="row 2, column 3") as e:
        svdkit.svd(a)
    assert (e.value.row, e.value.col, e.value.operand, e.value.index) == (2, 3, "A", None)
    assert e.value.code == "non-finite input"


@pytest.mark.parametrize("shape, where, index", [((5, 3, 3), (3, 1, 2), 3),
                                                 ((2, 3, 4, 4), (1, 2, 0, 3), (1, 2))])
def test_non_finite_input_in_a_stack_names_the_matrix(shape, where, index):
    a = np.ones(shape)
    a[where] = np.nan
    a[(-1,) * len(shape)] = np.inf  # a later matrix fails too: the first is named
    for compute_uv in (True, False):
        pattern = re.escape(f"matrix {index}: ") + f".*row {where[-2]}, column {where[-1]}"
        with pytest.raises(svdkit.LinAlgError, match=pattern) as e:
            svdkit.svd(a, compute_uv=compute_uv)
        assert e.value.index == index


@pytest.mark.parametrize("call", [
    lambda a: svdkit.lstsq(a, np.ones(3)), lambda a: svdkit.pinv(a),
    lambda a: svdkit.matrix_rank(a), lambda a: svdkit.cond(a), lambda a: svdkit.decompose(a)],
    ids=["lstsq", "pinv", "matrix_rank", "cond", "decompose"])
def test_every_function_reports_non_finite_input(call):
    a = np.eye(3)
    a[1, 0] = np.nan
    with pytest.raises(svdkit.LinAlgError, match="row 1, column 0"):
        call(a)


@pytest.mark.parametrize("call", [svdkit.pinv, svdkit.matrix_rank, svdkit.cond],
                         ids=["pinv", "matrix_rank", "cond"])
def test_stacked_functions_name_the_failed_matrix(call):
    a = np.ones((3, 4, 4, 5))
    a[2, 1, 3, 4] = np.inf
    with pytest.raises(svdkit.LinAlgError, match=re.escape("matrix (2, 1): ") + ".*row 3, column 4") as e:
        call(a)
    assert e.value.index == (2, 1)


@pytest.mark.parametrize("call", [
    lambda a: svdkit.svd(a), lambda a: svdkit.svd(a, full_matrices=False),
    lambda a: svdkit.pinv(a), lambda a: svdkit.pinv(a, rcond=np.full((3, 4), 1e-10)),
    lambda a: svdkit.matrix_rank(a, tol=0.5), lambda a: svdkit.matrix_rank(a, tol=np.full((3, 4), 0.5)),
    lambda a: svdkit.cond(a, -2)],
    ids=["svd", "thin svd", "pinv", "pinv per matrix", "rank tol", "rank tol per matrix", "cond -2"])
def test_failed_matrix_of_a_stack_is_worded_from_its_position(call):
    # The library's message is the matrix's own; the position in the leading axes comes
    # from the status's index, once, before it.
    a = np.ones((3, 4, 5, 5))
    a[1, 2, 4, 0] = -np.inf
    with pytest.raises(svdkit.LinAlgError) as e:
        call(a)
    assert str(e.value) == "matrix (1, 2): non-finite value (-inf) in A at row 4, column 0"
    assert (e.value.index, e.value.row, e.value.col, e.value.value) == ((1, 2), 4, 0, -np.inf)


def test_non_finite_right_hand_side():
    with pytest.raises(svdkit.LinAlgError) as e:
        svdkit.lstsq(np.eye(3), [1.0, np.inf, 0.0])
    assert e.value.operand == "B" and e.value.row == 1


def test_non_convergence_is_a_linalg_error(rng):
    # One QR pass per value and no retry: a random 20 x 20 matrix does not finish.
    a = rng.standard_normal((20, 20))
    with pytest.raises(svdkit.LinAlgError, match="no convergence") as e:
        svdkit.svd(a, max_passes=1, retry_passes=0)
    assert e.value.code == "no convergence" and e.value.index is None
    stack = np.stack([np.eye(20), a, np.eye(20)])
    with pytest.raises(svdkit.LinAlgError, match=r"^matrix 1: no convergence") as e:
        svdkit.svd(stack, compute_uv=False, max_passes=1, retry_passes=0)
    assert e.value.index == 1
    with pytest.raises(svdkit.LinAlgError, match="no convergence"):
        svdkit.decompose(a, max_passes=1, retry_passes=0)


@pytest.mark.parametrize("max_passes, retry_passes, method", [(30, 300, "qr"), (1, 300, "qr_retried"),
                                                             (1, 2, "jacobi")])
def test_info_names_the_method_and_every_method_is_accurate(max_passes, retry_passes, method, rng):
    a = rng.standard_normal((20, 20))
    d = svdkit.decompose(a, max_passes=max_passes, retry_passes=retry_passes)
    assert d.info["method"] == method
    u, s, vh = svdkit.svd(a, max_passes=max_passes, retry_passes=retry_passes)
    assert np.array_equal(d.s, s) and np.array_equal(d.u, u) and np.array_equal(d.vh, vh)
    assert reconstruction_ratio(a, u, s, vh) < RATIO_LIMIT
    assert orthogonality_ratio(u) < RATIO_LIMIT and orthogonality_ratio(vh.T) < RATIO_LIMIT
    assert values_ratio(s, np.linalg.svd(a, compute_uv=False)) < RATIO_LIMIT


_OPTION_CALLS = {
    "svd": lambda **kw: svdkit.svd(np.eye(2), **kw),
    "decompose": lambda **kw: svdkit.decompose(np.eye(2), **kw),
}
_ENTRY_POINTS = dict(_OPTION_CALLS, **{
    "lstsq": lambda **kw: svdkit.lstsq(np.eye(2), np.ones(2), **kw),
    "pinv": lambda **kw: svdkit.pinv(np.eye(2), **kw),
    "matrix_rank": lambda **kw: svdkit.matrix_rank(np.eye(2), **kw),
    "cond": lambda **kw: svdkit.cond(np.eye(2), **kw),
})


@pytest.mark.parametrize("kw, message", [
    (dict(threads=2**31), "threads must be between 0 and 2147483647, not 2147483648"),
    (dict(threads=-1), "threads must be between 0 and 2147483647, not -1"),
    (dict(engine=None), "engine must be 'fast' or 'reference', not None"),
    (dict(engine="quick"), "engine must be 'fast' or 'reference', not 'quick'"),
], ids=str)
@pytest.mark.parametrize("name", list(_ENTRY_POINTS))
def test_out_of_range_options_are_value_errors_naming_the_argument(name, kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _ENTRY_POINTS[name](**kw)


@pytest.mark.parametrize("kw, message", [
    (dict(max_passes=2**31), "max_passes must be between 1 and 2147483647, not 2147483648"),
    (dict(retry_passes=2**31), "retry_passes must be between 0 and 2147483647, not 2147483648"),
    (dict(retry_passes=-1), "retry_passes must be between 0 and 2147483647, not -1"),
], ids=str)
@pytest.mark.parametrize("name", list(_OPTION_CALLS))
def test_out_of_range_pass_limits_are_value_errors_naming_the_argument(name, kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _OPTION_CALLS[name](**kw)


def test_bad_options_are_value_errors():
    with pytest.raises(ValueError, match="engine"):
        svdkit.svd(np.eye(2), engine="quick")
    with pytest.raises(ValueError, match="threads"):
        svdkit.svd(np.eye(2), threads=-1)
    with pytest.raises(TypeError):
        svdkit.svd(np.eye(2), threads=1.5)
    with pytest.raises(ValueError):
        svdkit.pinv(np.eye(2), rcond=-1.0)
    with pytest.raises(ValueError, match="max_passes"):
        svdkit.svd(np.eye(2), max_passes=0)
    with pytest.raises(TypeError):
        svdkit.svd(np.eye(2), False, True, False, "fast")  # options are keyword-only


# ----------------------------------------------------------------------------------------
# Options and the decomposition object

def test_unsorted_values_are_a_permutation_of_the_sorted(rng):
    a = rng.standard_normal((8, 6))
    u, s, vh = svdkit.svd(a, full_matrices=False, sorted=False)
    su, ss, svh = svdkit.svd(a, full_matrices=False)
    order = np.argsort(-s, kind="stable")
    assert np.array_equal(s[order], ss)
    assert np.array_equal(u[:, order], su) and np.array_equal(vh[order], svh)


def test_decomposition_object(rng):
    a = rng.standard_normal((7, 4))
    b = rng.standard_normal((7, 2))
    d = svdkit.decompose(a)
    u, s, vh = svdkit.svd(a, full_matrices=False)
    assert np.array_equal(d.s, s) and np.array_equal(d.u, u) and np.array_equal(d.vh, vh)
    assert d.shape == (7, 4)
    assert np.array_equal(d.solve(b), svdkit.lstsq(a, b)[0])
    assert np.array_equal(d.solve(b[:, 0]), svdkit.lstsq(a, b[:, 0])[0])
    assert np.array_equal(d.pinv(rcond=1e-15), svdkit.pinv(a))
    assert d.rank() == svdkit.matrix_rank(a) == 4
    assert d.cond() == svdkit.cond(a)
    assert d.cutoff() == pytest.approx(s[0] * 7 * np.finfo(float).eps)
    info = d.info
    assert info["method"] in ("qr", "qr_retried", "jacobi") and info["scale_exponent"] == 0
    assert "Decomposition" in repr(d)
    with pytest.raises(ValueError):
        d.s[0] = 1.0  # read-only views of the decomposition
    with pytest.raises(np.linalg.LinAlgError, match="Incompatible"):
        d.solve(np.ones(3))


def test_decomposition_cutoff_rule_is_lstsqs(rng):
    # One rule for rcond: None is eps * max(M, N), a negative value machine epsilon.
    a = np.zeros((6, 4))
    a[:4, :4] = np.diag([1.0, 1e-3, 1e-15, 1e-17])  # eps < 1e-15 < 6 eps
    b = rng.standard_normal((6, 2))
    d = svdkit.decompose(a)
    for rcond in (None, -1, 1e-10):
        x, _, rank, _ = svdkit.lstsq(a, b, rcond=rcond)
        assert np.array_equal(d.solve(b, rcond=rcond), x), rcond
        assert d.rank(rcond=rcond) == rank, rcond
    assert d.rank(rcond=-1) == 3 and d.rank() == 2
    assert np.array_equal(d.pinv(rcond=-1), d.pinv(rcond=np.finfo(float).eps))
    assert d.cutoff(rcond=-1) == d.cutoff(rcond=np.finfo(float).eps)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)], ids=str)
def test_decomposition_cond_of_an_empty_matrix_is_numpys_error(shape):
    d = svdkit.decompose(np.empty(shape))
    with pytest.raises(np.linalg.LinAlgError, match="cond is not defined on empty arrays"):
        d.cond()
    with pytest.raises(np.linalg.LinAlgError, match="cond is not defined on empty arrays"):
        svdkit.cond(np.empty(shape))


def test_decomposition_reports_scaling():
    d = svdkit.decompose(np.eye(3) * 1e300)
    assert d.info["scale_exponent"] != 0
    assert np.array_equal(d.s, svdkit.svd(np.eye(3) * 1e300, compute_uv=False))


def test_help_is_useful():
    doc = svdkit.svd.__doc__
    for section in ("Parameters", "Returns", "Raises", "Examples", "full_matrices", "engine"):
        assert section in doc
    for f in (svdkit.lstsq, svdkit.pinv, svdkit.matrix_rank, svdkit.cond, svdkit.decompose):
        assert "Parameters" in f.__doc__ and "Examples" in f.__doc__


def test_docstring_examples_run():
    import doctest

    import svdkit._linalg
    result = doctest.testmod(svdkit._linalg, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 10 and result.failed == 0


def test_a_retry_limit_no_larger_than_max_passes_keeps_the_jacobi_fallback():
    a = np.random.default_rng(99).standard_normal((12, 10))
    fallback = svdkit.decompose(a, max_passes=1, retry_passes=2)
    assert fallback.info["method"] == "jacobi"
    for retry in (1, 2):
        d = svdkit.decompose(a, max_passes=2, retry_passes=retry)
        assert d.info["method"] == "jacobi"
        np.testing.assert_array_equal(d.s, fallback.s)
    with pytest.raises(np.linalg.LinAlgError):
        svdkit.decompose(a, max_passes=1, retry_passes=0)
