"""svdkit.dask.svd_compressed: the in-memory svdkit.svds's bits for every chunking (odd
row splits, rows and columns), scheduler and worker count; Dask's interface."""


import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
pytest.importorskip("distributed")  # the module-scoped client (conftest)

import svdkit  # noqa: E402
import svdkit.dask as sd  # noqa: E402
from svdkit import _svdkit  # noqa: E402


@pytest.fixture(scope="module")
def matrix():
    rng = np.random.default_rng(4)
    m, n = 13000, 150
    u, _ = np.linalg.qr(rng.standard_normal((m, n)))
    v, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return (u * 0.8 ** np.arange(n)) @ v.T


def flipped(u, s, vh):
    """In-memory results with coerce_signs's rule: the signs of V's column sums formed by
    the library over row tiles."""
    sums = _svdkit.svds_fold(None, _svdkit.svds_tile_partials(vh.T.copy(), np.ones((vh.shape[1], 1)), 1),
                             vh.shape[0])
    signs = np.where(sums[:, 0] >= 0, 1.0, -1.0)
    return u * signs, s, vh * signs[:, None]


# Row chunks on and off the 4096-row tiles (odd splits, one chunk, many), and rows and
# columns together.
CHUNKINGS = [(13000, 150), (4096, 150), (1000, 150), (3001, 150), ((5, 6000, 6995), 150), (100, 150),
             (2500, 40), ((7000, 6000), (1, 99, 50))]


def test_every_chunking_gives_the_in_memory_bits(matrix):
    want = svdkit.svds(matrix, 6, n_power_iter=2)
    want_flipped = flipped(*want)
    for chunks in CHUNKINGS:
        x = da.from_array(matrix, chunks=chunks)
        got = dask.compute(*sd.svd_compressed(x, 6, n_power_iter=2, coerce_signs=False), scheduler="threads")
        for w, g in zip(want, got):
            assert np.array_equal(w, g), chunks
        got = dask.compute(*sd.svd_compressed(x, 6, n_power_iter=2), scheduler="threads")
        for w, g in zip(want_flipped, got):
            assert np.array_equal(w, g), chunks
    assert np.all(want_flipped[2].sum(axis=1) >= 0)


def test_schedulers_workers_and_compute(matrix, client):
    x = da.from_array(matrix, chunks=((3000, 3001, 6999), (70, 80)))
    want = svdkit.svds(matrix, 4, n_oversamples=6, n_power_iter=1, seed=11)
    want = flipped(*want)
    arrays = sd.svd_compressed(x, 4, n_oversamples=6, n_power_iter=1, seed=11)
    assert all(isinstance(r, da.Array) for r in arrays)
    assert arrays[0].shape == (13000, 4) and arrays[2].shape == (4, 150)
    runs = [dask.compute(*arrays, scheduler="synchronous"),
            dask.compute(*arrays, scheduler="threads", num_workers=1),
            dask.compute(*arrays, scheduler="threads", num_workers=4),
            dask.compute(*arrays, scheduler="processes", num_workers=2),
            client.compute(list(arrays), sync=True)]
    with dask.config.set(scheduler="threads"):
        runs.append(dask.compute(*sd.svd_compressed(x, 4, n_oversamples=6, n_power_iter=1, seed=11,
                                                    compute=True)))
    for run in runs:
        for w, g in zip(want, run):
            assert np.array_equal(w, g)


def _logged_reads(x, log):
    """x with every read of a block appended to the file log (one line each), from any
    process."""
    def read(block, block_info=None):
        with open(log, "a") as f:
            f.write(f"{block_info[0]['chunk-location']}\n")
        return block
    return x.map_blocks(read, dtype=x.dtype)


@pytest.mark.parametrize("compute", [False, True])
def test_compute_true_reads_the_input_at_every_pass(matrix, client, tmp_path, compute):
    # compute=True, the mode for inputs larger than the workers' memory: each pass over A
    # (the measure, the first product, two per power iteration, the last Aᵀ·Q) computed
    # and waited for before the next, so every block is read once per pass, never kept
    # from one pass for the next; compute=False reads each block once in all. The bits
    # are the same either way.
    q, log = 2, tmp_path / "reads.log"
    x = _logged_reads(da.from_array(matrix, chunks=(3001, 150)), log)
    distributed = pytest.importorskip("distributed")
    # A default client (as a user's would be) on the same cluster: compute=True's passes
    # are persisted there.
    with distributed.Client(client.cluster) as default:
        got = default.compute(list(sd.svd_compressed(x, 4, n_power_iter=q, compute=compute)), sync=True)
    want = flipped(*svdkit.svds(matrix, 4, n_power_iter=q))
    assert all(np.array_equal(w, g) for w, g in zip(want, got))
    reads = log.read_text().split("\n")[:-1]
    blocks = x.npartitions
    assert len(set(reads)) == blocks
    assert len(reads) == (2 * q + 3 if compute else 1) * blocks


def test_worker_killed_mid_computation_gives_the_same_bits(matrix, client):
    import os
    import signal
    import time
    want = flipped(*svdkit.svds(matrix, 4, n_power_iter=2))

    def slow(block):
        time.sleep(0.1)
        return block

    x = da.from_array(matrix, chunks=(1000, 75)).map_blocks(slow, dtype=matrix.dtype)
    futures = client.compute(list(sd.svd_compressed(x, 4, n_power_iter=2)))
    pids = client.run(os.getpid)
    time.sleep(0.8)  # 26 blocks of 0.1 s on 2 workers: about half of A read
    assert not all(f.done() for f in futures)
    os.kill(pids[sorted(pids)[0]], signal.SIGKILL)
    got = client.gather(futures)
    assert all(np.array_equal(w, g) for w, g in zip(want, got))
    client.wait_for_workers(2, timeout=30)  # the nanny's replacement, for later tests


def test_accuracy_and_interface(matrix):
    x = da.from_array(matrix, chunks=(2000, 150))
    u, s, v = dask.compute(*sd.svd_compressed(x, 10, n_power_iter=6), scheduler="threads")
    np.testing.assert_allclose(s, 0.8 ** np.arange(10), rtol=1e-10)
    assert np.max(np.abs(u.T @ u - np.eye(10))) <= 30 * 13000 * np.finfo(float).eps
    assert np.max(np.abs(v @ v.T - np.eye(10))) <= 30 * 13000 * np.finfo(float).eps
    for bad in (0, 151):
        with pytest.raises(ValueError, match="k must be between"):
            sd.svd_compressed(x, bad)
    with pytest.raises(TypeError, match="seed"):
        sd.svd_compressed(x, 3, seed=None)
    with pytest.raises(ValueError, match="iterator"):
        sd.svd_compressed(x, 3, iterator="lanczos")
    with pytest.warns(RuntimeWarning, match="full decomposition"):
        sd.svd_compressed(x, 80)


def test_non_finite_block_is_named(matrix):
    a = matrix.copy()
    a[9001, 77] = np.nan
    x = da.from_array(a, chunks=(4096, 50))
    with pytest.raises(svdkit.LinAlgError) as e:
        dask.compute(*sd.svd_compressed(x, 3), scheduler="synchronous")
    assert (e.value.row, e.value.col) == (9001, 77)
    assert "block (2, 1)" in str(e.value)


def test_sparse_blocks_are_refused_with_what_to_do():
    # Blocks of scipy.sparse matrices, announced by the array's meta or found only when a
    # task meets one: a TypeError naming svdkit.svds and dense blocks.
    sp = pytest.importorskip("scipy.sparse")
    a = sp.random(300, 40, density=0.1, format="csr", random_state=1)
    x = da.from_array(a, chunks=(100, 40), asarray=False)
    with pytest.raises(TypeError, match=r"svdkit\.svds.*toarray"):
        sd.svd_compressed(x, 3)
    hidden = x.map_blocks(lambda b: b, meta=np.empty((0, 0)))
    with pytest.raises(TypeError, match=r"scipy\.sparse.*svdkit\.svds"):
        dask.compute(*sd.svd_compressed(hidden, 3), scheduler="synchronous")
    # The advice works: densified blocks give the in-memory bits of the sparse matrix.
    dense = x.map_blocks(lambda b: b.toarray(), dtype=float, meta=np.empty((0, 0)))
    u, s, v = dask.compute(*sd.svd_compressed(dense, 3, coerce_signs=False), scheduler="synchronous")
    u0, s0, vh0 = svdkit.svds(a, 3)
    assert np.array_equal(s, s0) and np.array_equal(u, u0) and np.array_equal(v, vh0)


@pytest.mark.parametrize("shift", [1000, -1000, -1060])
def test_extreme_magnitudes_give_the_in_memory_bits(matrix, shift):
    # Largest entries near 2^1000 (1e301), 2^-1000 (1e-301) and 2^-1060 (subnormal): svds
    # scales by a power of two as it loads A, from the magnitudes of all of A; the blocks
    # measured apart give the same exponent, so the same bits, whatever the chunking.
    a = np.ldexp(matrix, shift - int(np.frexp(np.abs(matrix).max())[1]))
    if shift == -1060:
        a[77, 3] = 5e-324  # the smallest subnormal, in another block than the largest
    want = svdkit.svds(a, 4, n_power_iter=1)
    assert np.all(np.isfinite(want[1])) and want[1][0] > 0
    ref = svdkit.svds(matrix, 4, n_power_iter=1)[1]
    assert np.allclose(np.ldexp(want[1], -(shift - int(np.frexp(np.abs(matrix).max())[1]))), ref,
                       rtol=1e-12 if shift != -1060 else 1e-3)
    for chunks in [(4096, 150), (3001, 150), ((7000, 6000), (1, 99, 50))]:
        x = da.from_array(a, chunks=chunks)
        got = dask.compute(*sd.svd_compressed(x, 4, n_power_iter=1, coerce_signs=False), scheduler="threads")
        for w, g in zip(want, got):
            assert np.array_equal(w, g), chunks


def test_default_threads_share_the_host(client):
    # threads=None: on the cluster (2 workers of one thread here), each task takes the
    # host's cores divided among the 2 worker threads; outside a worker, 1; a number as given.
    import os
    from svdkit._dask_svds import _task_threads
    cores = len(os.sched_getaffinity(0))
    got = client.gather([client.submit(_task_threads, None, pure=False, workers=[w])
                         for w in client.scheduler_info()["workers"]])
    assert got == [max(1, cores // 2)] * 2
    assert _task_threads(None) == 1 and _task_threads(3) == 3 and _task_threads(0) == 0
