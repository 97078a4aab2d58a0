"""The same bits whatever the thread count, the engine, the memory layout of the input and
the way the matrices are passed (one by one or as a stack), and the same bits as the
svdkit command-line tool."""

import os
import subprocess
import tracemalloc

import numpy as np
import pytest

import svdkit
from svdkit import _svdkit


def _equal(x, y):
    if isinstance(x, tuple):
        return len(x) == len(y) and all(np.array_equal(p, q) for p, q in zip(x, y))
    return np.array_equal(x, y)


@pytest.fixture
def stack(rng):
    return rng.standard_normal((40, 17, 11))


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_stack_bits_do_not_depend_on_threads(stack, threads):
    base = svdkit.svd(stack, full_matrices=False, threads=1)
    assert _equal(svdkit.svd(stack, full_matrices=False, threads=threads), base)
    assert _equal(svdkit.svd(stack, compute_uv=False, threads=threads), base[1])


@pytest.mark.parametrize("shape", [(300, 200), (150, 260)])
def test_large_matrix_bits_do_not_depend_on_threads(shape, rng):
    a = rng.standard_normal(shape)
    base = svdkit.svd(a, full_matrices=False, threads=1)
    assert _equal(svdkit.svd(a, full_matrices=False, threads=2), base)
    assert _equal(svdkit.svd(a, full_matrices=False), base)


def test_engines_give_the_same_bits(stack):
    assert _equal(svdkit.svd(stack, full_matrices=False, engine="reference"),
                  svdkit.svd(stack, full_matrices=False, engine="fast"))


def test_a_stack_is_its_matrices_one_by_one(stack):
    u, s, vh = svdkit.svd(stack, full_matrices=False)
    for i in range(0, len(stack), 7):
        assert _equal(svdkit.svd(stack[i], full_matrices=False), (u[i], s[i], vh[i]))


def test_solves_from_a_stack_and_one_by_one(stack, rng):
    a = stack[3]
    b = rng.standard_normal((17, 4))
    x = svdkit.lstsq(a, b)[0]
    assert np.array_equal(svdkit.decompose(a).solve(b), x)
    assert np.array_equal(np.stack([svdkit.lstsq(a, b[:, j])[0] for j in range(4)], axis=1), x)
    assert np.array_equal(svdkit.pinv(stack)[3], svdkit.pinv(a))


LAYOUTS = {
    "C": lambda x: x,
    "Fortran": lambda x: np.asfortranarray(x),
    "rows of a wider array": lambda x: np.pad(x, [(0, 0)] * (x.ndim - 1) + [(0, 5)])[..., : x.shape[-1]],
    "every other row": lambda x: np.repeat(x, 2, axis=-2)[..., ::2, :],
    "every other column": lambda x: np.repeat(x, 2, axis=-1)[..., ::2],
    "reversed rows": lambda x: np.ascontiguousarray(x[..., ::-1, :])[..., ::-1, :],
    "reversed columns": lambda x: np.ascontiguousarray(x[..., ::-1])[..., ::-1],
    "transposed": lambda x: np.ascontiguousarray(np.swapaxes(x, -1, -2)).swapaxes(-1, -2),
    "stack axis last": lambda x: np.moveaxis(np.ascontiguousarray(np.moveaxis(x, 0, -1)), -1, 0),
    "big-endian": lambda x: x.astype(">f8"),
    "unaligned": lambda x: np.frombuffer(b"\0" + x.tobytes(), dtype=np.float64, offset=1).reshape(x.shape),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_layouts_give_the_bits_of_the_c_ordered_array(layout, stack):
    x = LAYOUTS[layout](stack[:6])
    assert np.array_equal(x, stack[:6])
    base = svdkit.svd(stack[:6], full_matrices=False)
    assert _equal(svdkit.svd(x, full_matrices=False), base)
    assert _equal(svdkit.svd(x[2], full_matrices=False), tuple(r[2] for r in base))
    b = np.ones(17)
    assert _equal(svdkit.lstsq(x[2], b), svdkit.lstsq(stack[2], b))


@pytest.mark.parametrize("layout", ["C", "Fortran", "rows of a wider array", "every other row",
                                    "every other column", "reversed rows", "reversed columns",
                                    "transposed", "stack axis last"])
def test_layouts_the_library_reads_are_not_copied(layout, rng):
    # 8 MB of input; the values-only results are a few kB, so a traced peak far below the
    # input's size means the module read the array where it lies (the library's own working
    # storage is not traced by tracemalloc).
    a = LAYOUTS[layout](rng.standard_normal((4000, 16, 16)))
    svdkit.svd(a[:2], compute_uv=False)
    tracemalloc.start()
    try:
        svdkit.svd(a, compute_uv=False)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < a.nbytes // 8


# ----------------------------------------------------------------------------------------
# The command-line tool

def _cli():
    path = os.environ.get("SVDKIT_CLI")
    if not path or not os.path.exists(path):
        pytest.skip("the svdkit tool is not built (SVDKIT_CLI names it when it is)")
    return path


@pytest.mark.parametrize("shape", [(9, 6), (6, 9), (3, 8, 5)], ids=str)
@pytest.mark.parametrize("engine", ["fast", "reference"])
def test_same_bits_as_the_tool(shape, engine, rng, tmp_path):
    cli = _cli()
    a = rng.standard_normal(shape)
    np.save(tmp_path / "a.npy", a)
    out = tmp_path / "out.npz"
    subprocess.run([cli, "decompose", "--engine", engine, "-o", str(out), str(tmp_path / "a.npy")],
                   check=True, capture_output=True)
    with np.load(out) as z:
        w, U, V = z["w"], z["U"], z["V"]
    u, s, vh = svdkit.svd(a, full_matrices=False, engine=engine)
    assert np.array_equal(w, s)
    assert np.array_equal(U, u)
    assert np.array_equal(V, np.swapaxes(vh, -1, -2))  # the tool writes V, NumPy returns Vᵀ


def test_same_solution_as_the_tool(rng, tmp_path):
    cli = _cli()
    a, b = rng.standard_normal((12, 5)), rng.standard_normal((12, 3))
    np.save(tmp_path / "a.npy", a)
    np.save(tmp_path / "b.npy", b)
    out = tmp_path / "x.npy"
    subprocess.run([cli, "solve", "-o", str(out), str(tmp_path / "a.npy"), str(tmp_path / "b.npy")],
                   check=True, capture_output=True)
    assert np.array_equal(np.load(out), svdkit.lstsq(a, b)[0])


@pytest.mark.parametrize("make", [lambda a: np.broadcast_to(a, (6,) + a.shape),
                                  lambda a: np.broadcast_to(a[0], a.shape),
                                  lambda a: np.broadcast_to(a[:, :1], a.shape)],
                         ids=["one matrix over a stack", "one row repeated", "one column repeated"])
def test_broadcast_arrays_read_through_zero_strides(make, rng):
    x = make(rng.standard_normal((7, 5)))
    assert 0 in x.strides
    assert _equal(svdkit.svd(x, full_matrices=False),
                  svdkit.svd(np.ascontiguousarray(x), full_matrices=False))


@pytest.mark.parametrize("shape", [(7, 3), (3, 7), (4, 4), (5, 6, 2), (5, 2, 6), (2, 3, 4, 1), (3, 0), (0, 3)],
                         ids=str)
def test_full_matrices_are_the_thin_factors_completed(shape, rng):
    # The library's complete factors: the thin ones' bits in the first K columns, the rest
    # the deterministic completion of those columns (complete_orthonormal, qr.hpp).
    def bits(x, y):
        x, y = np.ascontiguousarray(x), np.ascontiguousarray(y)
        return x.shape == y.shape and x.tobytes() == y.tobytes()

    a = rng.standard_normal(shape)
    u, s, vh = svdkit.svd(a)
    ut, st, vht = svdkit.svd(a, full_matrices=False)
    k = st.shape[-1]
    assert bits(u[..., :k], ut) and bits(s, st) and bits(vh[..., :k, :], vht)
    assert bits(u, _svdkit.complete_orthonormal(ut))
    v = _svdkit.complete_orthonormal(np.ascontiguousarray(np.swapaxes(vht, -1, -2)))
    assert bits(vh, np.swapaxes(v, -1, -2))
