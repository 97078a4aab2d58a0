"""svdkit.dask on the local schedulers and a dask.distributed cluster of worker processes.

Batches: the bits of the in-memory call whatever the chunking, scheduler and worker count.
Tall and skinny: LAPACK's accuracy ratios on hard matrices, the same bits on every run and
scheduler for a given chunking, and through a worker killed mid-computation. Errors name
the block. Out of core: memory-mapped input, results stored chunk by chunk.
"""

import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
pytest.importorskip("distributed")  # the module-scoped client (conftest)

import dask  # noqa: E402

import svdkit  # noqa: E402
import svdkit.dask as sd  # noqa: E402
from svdkit import _svdkit  # noqa: E402

EPS = np.finfo(np.float64).eps
LIMIT = 30.0


def norm1(a):
    return np.abs(a).sum(axis=-2).max(axis=-1, initial=0.0)


def recon_ratio(a, u, s, vh):
    # |A - U diag(s) Vᵀ|₁ / (|A|₁ max(m, n) ε), in long double so that the check adds no
    # rounding of its own worth speaking of.
    m, n = a.shape
    al, ul, vl = (np.asarray(t, np.longdouble) for t in (a, u, vh))
    d = al - (ul * np.asarray(s, np.longdouble)) @ vl
    return float(norm1(d) / (norm1(al) * max(m, n) * EPS))


def orth_ratio(q):
    # |I - QᵀQ|₁ / (k ε) over the k columns of q.
    ql = np.asarray(q, np.longdouble)
    k = q.shape[1]
    return float(norm1(np.eye(k) - ql.T @ ql) / (k * EPS))


def same(x, y):
    x, y = np.asarray(x), np.asarray(y)
    return x.shape == y.shape and x.dtype == y.dtype and x.tobytes() == y.tobytes()


def with_spectrum(rng, m, n, s):
    u, _ = np.linalg.qr(rng.standard_normal((m, n)))
    v, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return (u * s) @ v.T


# The schedulers and worker counts results must not depend on. "distributed" is the
# module's cluster of two worker processes.
LOCAL_SCHEDULERS = [
    dict(scheduler="synchronous"),
    dict(scheduler="threads", num_workers=1),
    dict(scheduler="threads", num_workers=4),
]


def compute_everywhere(client, *arrays, processes=False):
    """Each scheduler's results for the arrays."""
    runs = [dask.compute(*arrays, **kw) for kw in LOCAL_SCHEDULERS]
    if processes:
        runs.append(dask.compute(*arrays, scheduler="processes", num_workers=2))
    runs.append(client.compute(list(arrays), sync=True))
    return runs


# --------------------------------------------------------------------------------------
# Batches

@pytest.fixture(scope="module")
def stack():
    rng = np.random.default_rng(12)
    x = rng.standard_normal((24, 10, 5, 3))
    x[3, 4] = np.outer(np.arange(5.0), np.arange(3.0))  # rank one
    x[7, 1] = 0.0
    x[9, 9] *= 1e-300  # scaled internally
    return x


BATCH_CHUNKS = [(24, 10, 5, 3), (5, 3, 5, 3), (1, 10, 5, 3), (24, 1, 5, 3)]


@pytest.mark.parametrize("chunks", BATCH_CHUNKS, ids=lambda c: "x".join(map(str, c)))
def test_batch_bits_whatever_the_chunking_and_scheduler(client, stack, chunks):
    x = da.from_array(stack, chunks=chunks)
    ref_thin = svdkit.svd(stack, full_matrices=False)
    ref_full = svdkit.svd(stack, full_matrices=True)
    ref_values = svdkit.svd(stack, compute_uv=False)
    ref_pinv = svdkit.pinv(stack)
    ref_rank = svdkit.matrix_rank(stack)
    u, s, vh = sd.svd(x)
    uf, sf, vhf = sd.svd(x, full_matrices=True)
    arrays = (u, s, vh, uf, sf, vhf, sd.svd(x, compute_uv=False), sd.pinv(x), sd.matrix_rank(x))
    assert u.chunks[:2] == x.chunks[:2] and s.chunks[:2] == x.chunks[:2]
    refs = (*ref_thin, *ref_full, ref_values, ref_pinv, ref_rank)
    for run in compute_everywhere(client, *arrays, processes=chunks == BATCH_CHUNKS[1]):
        for got, want in zip(run, refs):
            assert same(got, want)


def test_batch_of_one_matrix_and_float32(client):
    rng = np.random.default_rng(3)
    a = rng.standard_normal((7, 4))
    u, s, vh = client.compute(list(sd.svd(da.from_array(a))), sync=True)
    for got, want in zip((u, s, vh), svdkit.svd(a, full_matrices=False)):
        assert same(got, want)
    b = rng.standard_normal((30, 4, 4)).astype(np.float32)
    got = client.compute(list(sd.svd(da.from_array(b, chunks=(7, 4, 4)))), sync=True)
    for g, w in zip(got, svdkit.svd(b, full_matrices=False)):
        assert same(g, w)


def test_batch_lstsq_bits_per_matrix(client):
    rng = np.random.default_rng(4)
    a = rng.standard_normal((40, 6, 4))
    a[5] = np.outer(np.ones(6), np.arange(4.0))  # rank one
    b = rng.standard_normal((40, 6, 2))
    x, rank, s = (r.compute() for r in sd.lstsq(da.from_array(a, chunks=(40, 6, 4)),
                                                da.from_array(b, chunks=(13, 6, 2))))
    runs = compute_everywhere(client, *sd.lstsq(da.from_array(a, chunks=(9, 6, 4)), b))
    for i in range(40):
        xi, _, ri, si = svdkit.lstsq(a[i], b[i])
        assert same(x[i], xi) and rank[i] == ri and same(s[i], si)
    for run in runs:
        assert same(run[0], x) and same(run[1], rank) and same(run[2], s)
    # One right-hand side per matrix, as vectors: x (..., N).
    xv = sd.lstsq(da.from_array(a, chunks=(9, 6, 4)), b[..., 0])[0].compute()
    assert same(xv, np.ascontiguousarray(x[..., 0]))


def test_batch_lstsq_failure_names_the_matrix_in_the_block_and_the_stack():
    a = np.ones((6, 4, 5, 3))
    a[4, 1, 2, 0] = np.nan
    x = da.from_array(a, chunks=(3, 2, 5, 3))
    with pytest.raises(svdkit.LinAlgError) as info:
        sd.lstsq(x, np.ones((6, 4, 5, 2)))[0].compute(scheduler="synchronous")
    e = info.value
    assert e.block == (1, 0, 0, 0) and e.index == (4, 1) and (e.row, e.col) == (2, 0)
    assert str(e) == ("block (1, 0, 0, 0) (elements [3:6, 0:2, 0:5, 0:3]): matrix (1, 1): "
                      "non-finite value (nan) in A at row 2, column 0; matrix (4, 1) of the "
                      "whole stack")


def test_split_matrix_axes_are_rechunked_with_a_warning(stack):
    x = da.from_array(stack, chunks=(6, 10, 2, 3))
    with pytest.warns(sd.LayoutWarning, match=r"split into 3 x 1 chunks; rechunking"):
        s = sd.svd(x, compute_uv=False)
    assert same(s.compute(), svdkit.svd(stack, compute_uv=False))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sd.svd(x.rechunk({2: -1, 3: -1}), compute_uv=False)  # no warning once whole


# --------------------------------------------------------------------------------------
# Tall and skinny

def tall_inputs():
    rng = np.random.default_rng(5)
    m, n = 6000, 12
    cases = {
        "random": rng.standard_normal((m, n)),
        "ill_conditioned": with_spectrum(rng, m, n, np.logspace(0, -15, n)),
        "rank_deficient": with_spectrum(rng, m, n, np.r_[np.arange(6, 0, -1.0), np.zeros(6)]),
        "graded_rows": rng.standard_normal((m, n)) * np.logspace(0, -12, m)[:, None],
    }
    return cases


TALL = tall_inputs()
# Even and uneven row chunks, a single row per ... block narrower than the matrix, and
# several tree depths (fan-in 8: 1, 2 and 3 levels).
TALL_CHUNKS = [(1000,), (777,), (tuple([5] * 20) + (5900,)), (90,)]


@pytest.mark.parametrize("kind", sorted(TALL))
@pytest.mark.parametrize("chunks", TALL_CHUNKS, ids=["1000", "777", "narrow", "90"])
def test_tall_accuracy(kind, chunks):
    a = TALL[kind]
    x = da.from_array(a, chunks=(chunks[0] if len(chunks) == 1 else chunks, 12))
    u, s, vh = dask.compute(*sd.svd(x), scheduler="threads")
    assert u.shape == a.shape and s.shape == (12,) and vh.shape == (12, 12)
    assert recon_ratio(a, u, s, vh) < LIMIT
    assert orth_ratio(u) < LIMIT
    assert orth_ratio(vh.T) < LIMIT
    assert np.all(np.diff(s) <= 0) and np.all(s >= 0)
    ref = np.linalg.svd(a, compute_uv=False)
    assert np.max(np.abs(s - ref)) / (ref[0] * 12 * EPS) < LIMIT
    assert same(sd.svd(x, compute_uv=False).compute(), s)


def test_tall_same_bits_every_run_scheduler_and_worker_count(client):
    a = TALL["ill_conditioned"]
    x = da.from_array(a, chunks=(700, 12))
    runs = compute_everywhere(client, *sd.svd(x), processes=True)
    runs.append(client.compute(list(sd.svd(x)), sync=True))
    first = runs[0]
    for run in runs[1:]:
        assert all(same(g, w) for g, w in zip(run, first))
    # The same chunking given again (another graph, the same blocks): the same bits.
    again = dask.compute(*sd.svd(da.from_array(a.copy(), chunks=(700, 12))))
    assert all(same(g, w) for g, w in zip(again, first))
    # Each block's Q kept from the way up instead of recomputed: the same factorisations.
    kept = client.compute(list(sd.svd(x, keep_q=True)), sync=True)
    assert all(same(g, w) for g, w in zip(kept, first))


def test_tall_lstsq(client):
    rng = np.random.default_rng(6)
    a = TALL["random"]
    b = rng.standard_normal((a.shape[0], 3))
    x = da.from_array(a, chunks=(1000, 12))
    sol = sd.lstsq(x, da.from_array(b, chunks=(1500, 3)))  # b rechunked to a's rows
    runs = compute_everywhere(client, *sol)
    xs, res, rank, s = runs[0]
    for run in runs[1:]:
        assert all(same(g, w) for g, w in zip(run, runs[0]))
    xn, resn, rankn, sn = np.linalg.lstsq(a, b, rcond=None)
    assert rank == 12
    assert np.max(np.abs(xs - xn)) < 1e-13 * np.max(np.abs(xn))
    np.testing.assert_allclose(res, resn, rtol=1e-12)
    # The residuals from the tree's final factor, by the library, against those of the
    # in-memory call from A itself: equal to rounding (the two sum different quantities).
    _, res_mem, _, _ = svdkit.lstsq(a, b)
    np.testing.assert_allclose(res, res_mem, rtol=1e-12)
    # One right-hand side as a vector; a rank-deficient matrix: the minimum-norm solution.
    ad = TALL["rank_deficient"]
    x1, res1, rank1, _ = dask.compute(*sd.lstsq(da.from_array(ad, chunks=(777, 12)), b[:, 0]))
    assert x1.shape == (12,) and rank1 == 6 and res1.shape == (0,)
    xr = np.linalg.lstsq(ad, b[:, 0], rcond=1e-10)[0]
    assert np.max(np.abs(x1 - xr)) < 1e-10 * np.max(np.abs(xr))


@pytest.mark.parametrize("layout", ["tree", "one block", "batch"])
def test_lstsq_default_cutoff_is_that_of_a_in_every_layout(layout):
    # Singular values from 1 down to 1e-6, and three between eps * N and eps * M relative
    # to the largest: the default cutoff eps * max(M, N) of A counts them as zero (rank
    # 27, as NumPy); the cutoff of the tree's N x N factor R, eps * N, would keep them and
    # put components of size 1e13 into the solution.
    rng = np.random.default_rng(17)
    m, n = 6000, 30
    a = with_spectrum(rng, m, n, np.concatenate([np.logspace(0, -6, 27), [3e-13, 2e-13, 1e-13]]))
    b = rng.standard_normal((m, 1))
    xn, _, rank_n, _ = np.linalg.lstsq(a, b, rcond=None)
    xk, _, rank_k, _ = svdkit.lstsq(a, b)
    assert rank_n == rank_k == 27
    for rcond in (None, "warn"):
        expected_rank = 27 if rcond is None else 30  # "warn": machine epsilon, as NumPy 1.24
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            if layout == "batch":
                x, rank, _ = dask.compute(*sd.lstsq(da.from_array(a[None], chunks=-1),
                                                    da.from_array(b[None], chunks=-1), rcond=rcond))
                x, rank = x[0], rank[0]
            else:
                chunks = (800, n) if layout == "tree" else -1
                x, _, rank, _ = dask.compute(*sd.lstsq(da.from_array(a, chunks=chunks), b,
                                                       rcond=rcond))
        assert rank == expected_rank, (layout, rcond)
        if rcond is None:
            assert np.max(np.abs(x - xn)) < 1e-8 * np.max(np.abs(xn)), layout


def test_short_and_fat_is_decomposed_as_its_transpose():
    a = TALL["random"].T.copy()  # 12 x 6000
    x = da.from_array(a, chunks=(12, 1000))
    u, s, vh = dask.compute(*sd.svd(x))
    assert u.shape == (12, 12) and vh.shape == (12, 6000)
    assert recon_ratio(a, u, s, vh) < LIMIT and orth_ratio(vh.T) < LIMIT and orth_ratio(u) < LIMIT


def test_worker_killed_mid_computation_gives_the_same_bits(client):
    a = TALL["ill_conditioned"]
    want = dask.compute(*sd.svd(da.from_array(a, chunks=(500, 12))), scheduler="threads")

    def slow(block):
        time.sleep(0.25)
        return block

    x = da.from_array(a, chunks=(500, 12)).map_blocks(slow, dtype=a.dtype)
    futures = client.compute(list(sd.svd(x)))
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    time.sleep(0.8)  # some blocks done, most still to come
    assert not all(f.done() for f in futures)
    os.kill(pids[victim], signal.SIGKILL)
    got = client.gather(futures)
    assert all(same(g, w) for g, w in zip(got, want))
    client.wait_for_workers(2, timeout=30)  # the nanny's replacement, for later tests


# --------------------------------------------------------------------------------------
# Errors

def test_non_finite_batch_block_is_named(client, stack):
    bad = stack.copy()
    bad[13, 7, 2, 1] = np.nan
    x = da.from_array(bad, chunks=(5, 4, 5, 3))
    with pytest.raises(svdkit.LinAlgError) as info:
        sd.svd(x).__getitem__(1).compute(scheduler="synchronous")
    e = info.value
    assert e.block == (2, 1, 0, 0) and e.index == (13, 7) and (e.row, e.col) == (2, 1)
    assert "block (2, 1, 0, 0)" in str(e) and "matrix (13, 7) of the whole stack" in str(e)
    # Through the cluster the message (and so the block) survives the trip.
    with pytest.raises(svdkit.LinAlgError, match=r"block \(2, 1, 0, 0\).*nan"):
        client.compute(sd.pinv(x), sync=True)


def test_non_finite_tall_block_is_named(client):
    a = TALL["random"].copy()
    a[4321, 5] = -np.inf
    x = da.from_array(a, chunks=(1000, 12))
    with pytest.raises(svdkit.LinAlgError) as info:
        sd.svd(x, compute_uv=False).compute(scheduler="synchronous")
    e = info.value
    assert e.block == (4, 0) and (e.row, e.col) == (4321, 5)
    assert "row 4321, column 5 of the whole matrix" in str(e)
    b = np.ones(a.shape[0])
    b[17] = np.nan
    with pytest.raises(svdkit.LinAlgError, match=r"block \(0, 0\).*in B at row 17, column 0"):
        client.compute(sd.lstsq(da.from_array(TALL["random"], chunks=(1000, 12)), b)[0], sync=True)


def test_bad_layouts():
    a = da.from_array(TALL["random"], chunks=(1000, 6))
    with pytest.raises(ValueError, match=r"chunked along both axes.*rechunk\(\{1: -1\}\)"):
        sd.svd(a)
    with pytest.raises(ValueError, match=r"chunked along its columns \(1 x 2 blocks\)"):
        sd.svd(da.from_array(TALL["random"], chunks=(6000, 6)))
    with pytest.raises(ValueError, match="full_matrices=True"):
        sd.svd(a.rechunk({1: -1}), full_matrices=True)
    with pytest.raises(ValueError, match="fewer rows than columns"):
        sd.svd(da.from_array(np.ones((10, 20)), chunks=(5, 20)))
    with pytest.raises(ValueError, match="split_every"):
        sd.svd(a.rechunk({1: -1}), split_every=1)
    with pytest.raises(svdkit.LinAlgError, match="two-dimensional"):
        sd.svd(da.ones(5))
    with pytest.raises(TypeError):
        sd.svd(da.ones((4, 3, 3), dtype=complex))


# --------------------------------------------------------------------------------------
# Out of core and packaging

def test_memory_mapped_input_and_results_stored_chunk_by_chunk(client, tmp_path, stack):
    path = tmp_path / "stack.npy"
    np.save(path, stack)
    mm = np.load(path, mmap_mode="r")
    x = da.from_array(mm, chunks=(5, 10, 5, 3))
    u, s, vh = sd.svd(x)
    da.to_npy_stack(tmp_path / "s", s)  # one .npy per block, written as each is ready
    out = np.lib.format.open_memmap(tmp_path / "u.npy", mode="w+", dtype=u.dtype, shape=u.shape)
    da.store(u, out, lock=False, scheduler="threads")
    out.flush()
    ref = svdkit.svd(stack, full_matrices=False)
    assert same(np.load(tmp_path / "u.npy"), ref[0])
    assert same(da.from_npy_stack(tmp_path / "s").compute(), ref[1])
    # A tall matrix from a memory-mapped file: the same bits as from memory.
    np.save(tmp_path / "tall.npy", TALL["random"])
    t = da.from_array(np.load(tmp_path / "tall.npy", mmap_mode="r"), chunks=(1000, 12))
    got = client.compute(list(sd.svd(t)), sync=True)
    want = dask.compute(*sd.svd(da.from_array(TALL["random"], chunks=(1000, 12))))
    assert all(same(g, w) for g, w in zip(got, want))


def test_npy_stack_in_and_out_on_the_cluster(client, tmp_path, stack):
    # Input read block by block from a stack of .npy files, every output of one
    # decomposition written block by block in one computation on the worker processes.
    da.to_npy_stack(tmp_path / "in", da.from_array(stack, chunks=(5, 10, 5, 3)))
    x = da.from_npy_stack(tmp_path / "in")
    sd.to_npy_stacks(tmp_path / "out", dict(zip(("u", "s", "vh"), sd.svd(x))), scheduler=client)
    for name, want in zip(("u", "s", "vh"), svdkit.svd(stack, full_matrices=False)):
        got = da.from_npy_stack(tmp_path / "out" / name)
        assert got.chunks[0] == (5, 5, 5, 5, 4)
        assert same(got.compute(), want)
    with pytest.raises(ValueError, match="0-dimensional"):
        sd.to_npy_stacks(tmp_path / "out", {"rank": sd.matrix_rank(stack[0, 0])})


# --------------------------------------------------------------------------------------
# Algorithms

DASK_CALLS = {
    "svd batch": lambda x, **kw: sd.svd(da.from_array(x[:8], chunks=(3, 10, 5, 3)), **kw),
    "svd values batch": lambda x, **kw: sd.svd(da.from_array(x[:8], chunks=(3, 10, 5, 3)),
                                                compute_uv=False, **kw),
    "pinv": lambda x, **kw: (sd.pinv(da.from_array(x[:8], chunks=(3, 10, 5, 3)), **kw),),
    "matrix_rank": lambda x, **kw: (sd.matrix_rank(da.from_array(x[:8], chunks=(3, 10, 5, 3)), **kw),),
    "lstsq batch": lambda x, **kw: sd.lstsq(da.from_array(x[:8], chunks=(3, 10, 5, 3)),
                                            np.ones(x[:8].shape[:-1]), **kw),
    "svd tree": lambda x, **kw: sd.svd(da.from_array(TALL["random"], chunks=(1000, 12)), **kw),
    "lstsq tree": lambda x, **kw: sd.lstsq(da.from_array(TALL["random"], chunks=(1000, 12)),
                                           np.ones(6000), **kw),
    "lstsq one block": lambda x, **kw: sd.lstsq(da.from_array(TALL["random"][:50]), np.ones(50), **kw),
}


@pytest.mark.parametrize("name", list(DASK_CALLS))
def test_every_dask_function_defaults_to_classic_and_checks_the_name(name, stack):
    call = DASK_CALLS[name]
    default = dask.compute(*call(stack), scheduler="synchronous")
    classic = dask.compute(*call(stack, algorithm="classic"), scheduler="synchronous")
    assert all(same(g, w) for g, w in zip(classic, default))
    with pytest.raises(ValueError, match="algorithm must be 'classic' or 'blocked', not 'fast'"):
        call(stack, algorithm="fast")  # when the graph is built, before any task runs


@pytest.mark.parametrize("algorithm", ["classic", "blocked"])
def test_batch_bits_under_each_algorithm_are_the_in_memory_calls(client, stack, algorithm):
    x = da.from_array(stack, chunks=(5, 3, 5, 3))
    refs = (*svdkit.svd(stack, full_matrices=False, algorithm=algorithm),
            svdkit.pinv(stack, algorithm=algorithm), svdkit.matrix_rank(stack, algorithm=algorithm))
    arrays = (*sd.svd(x, algorithm=algorithm), sd.pinv(x, algorithm=algorithm),
              sd.matrix_rank(x, algorithm=algorithm))
    for run in compute_everywhere(client, *arrays):
        assert all(same(g, w) for g, w in zip(run, refs))


@pytest.mark.parametrize("algorithm", ["classic", "blocked"])
def test_tree_nodes_and_root_are_the_algorithms(algorithm):
    # Two row blocks, fan-in 2: R = qr([qr(a1).R; qr(a2).R]).R by the algorithm's QR, and
    # the values are the algorithm's SVD of that R, bit for bit.
    a = TALL["ill_conditioned"]
    r1 = _svdkit.qr(a[:3500], False, algorithm, 1)
    r2 = _svdkit.qr(a[3500:], False, algorithm, 1)
    r = _svdkit.qr(np.concatenate([r1, r2]), False, algorithm, 1)
    want = svdkit.svd(r, compute_uv=False, algorithm=algorithm)
    x = da.from_array(a, chunks=(3500, 12))
    got = sd.svd(x, compute_uv=False, split_every=2, algorithm=algorithm).compute(scheduler="synchronous")
    assert same(got, want)


@pytest.mark.parametrize("algorithm", ["classic", "blocked"])
@pytest.mark.parametrize("kind", sorted(TALL))
def test_tall_tree_under_each_algorithm(client, kind, algorithm):
    # LAPACK's ratios, and the same bits on every scheduler, worker count and with each
    # block's Q kept, for the algorithm's tree.
    a = TALL[kind]
    x = da.from_array(a, chunks=(777, 12))
    first = dask.compute(*sd.svd(x, algorithm=algorithm), scheduler="synchronous")
    u, s, vh = first
    assert recon_ratio(a, u, s, vh) < LIMIT
    assert orth_ratio(u) < LIMIT and orth_ratio(vh.T) < LIMIT
    ref = np.linalg.svd(a, compute_uv=False)
    assert np.max(np.abs(s - ref)) / (ref[0] * 12 * EPS) < LIMIT
    for run in compute_everywhere(client, *sd.svd(x, algorithm=algorithm), processes=kind == "random"):
        assert all(same(g, w) for g, w in zip(run, first))
    kept = client.compute(list(sd.svd(x, keep_q=True, algorithm=algorithm)), sync=True)
    assert all(same(g, w) for g, w in zip(kept, first))
    assert same(sd.svd(x, compute_uv=False, algorithm=algorithm).compute(), s)
    for threads in (None, 3):  # the library's threads per task never change the bits
        again = dask.compute(*sd.svd(x, algorithm=algorithm, threads=threads), scheduler="threads")
        assert all(same(g, w) for g, w in zip(again, first))


@pytest.mark.parametrize("algorithm", ["classic", "blocked"])
def test_tall_lstsq_under_each_algorithm(client, algorithm):
    rng = np.random.default_rng(6)
    a = TALL["random"]
    b = rng.standard_normal((a.shape[0], 3))
    sol = sd.lstsq(da.from_array(a, chunks=(1000, 12)), b, algorithm=algorithm)
    runs = compute_everywhere(client, *sol)
    runs.append(dask.compute(*sd.lstsq(da.from_array(a, chunks=(1000, 12)), b, algorithm=algorithm,
                                       threads=None)))
    for run in runs[1:]:
        assert all(same(g, w) for g, w in zip(run, runs[0]))
    xs, res, rank, _ = runs[0]
    xn, resn, _, _ = np.linalg.lstsq(a, b, rcond=None)
    assert rank == 12
    assert np.max(np.abs(xs - xn)) < 1e-13 * np.max(np.abs(xn))
    np.testing.assert_allclose(res, resn, rtol=1e-12)


def test_import_svdkit_does_not_import_dask():
    code = "import sys, svdkit; svdkit.svd([[1.0]]); print('dask' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=os.environ)
    assert out.stdout.strip() == "False"


def test_tall_blocked_blocks_of_the_tiled_qr(client):
    # Blocks of 2100 rows are on the blocked QR's tiled path: their U comes from the
    # reflectors directly (qr_multiply). LAPACK's ratios, the same bits on every scheduler,
    # and keep_q (which keeps no such block) gives them too.
    rng = np.random.default_rng(12)
    a = rng.standard_normal((6300, 9)) * np.logspace(0, 6, 9)
    x = da.from_array(a, chunks=(2100, 9))
    first = dask.compute(*sd.svd(x, algorithm="blocked"), scheduler="synchronous")
    u, s, vh = first
    assert recon_ratio(a, u, s, vh) < LIMIT
    assert orth_ratio(u) < LIMIT and orth_ratio(vh.T) < LIMIT
    ref = np.linalg.svd(a, compute_uv=False)
    assert np.max(np.abs(s - ref)) / (ref[0] * 9 * EPS) < LIMIT
    for run in compute_everywhere(client, *sd.svd(x, algorithm="blocked")):
        assert all(same(g, w) for g, w in zip(run, first))
    kept = client.compute(list(sd.svd(x, keep_q=True, algorithm="blocked")), sync=True)
    assert all(same(g, w) for g, w in zip(kept, first))
    # The blocks' U is not Q_b times its factor by multiply: a different path than classic's.
    assert not all(same(g, w) for g, w in zip(first, dask.compute(*sd.svd(x), scheduler="synchronous")))
