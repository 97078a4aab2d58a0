"""Ctrl-C during a long call: KeyboardInterrupt, soon after the signal.

Each case runs in a subprocess that is sent SIGINT a second into the call (earlier when the
call turns out shorter). The bounds are generous (seconds, against calls sized to take several): they tell a call that stops from
one that runs to its end, not how fast it stops.
"""
import signal
import subprocess
import sys
import time

import pytest

# Sizes the call to take about `seconds` on this machine (from a short run of the same
# kind), unless `count` is given; prints "ready <count>", then how the call ended and its
# seconds. SIGINT gets Python's own handler even where the test runner ignores it.
SCRIPT = """
import signal, sys, time
import numpy as np, svdkit
signal.signal(signal.SIGINT, signal.default_int_handler)
kind, seconds, count = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
if kind == "stack":
    # Matrices of 120 x 120, on the calling thread: the library's batch checks between them.
    make = lambda c: rng.standard_normal((c, 120, 120))
    call = lambda a: svdkit.svd(a, threads=1)
elif kind == "svds":
    # The top 10 of a c x 400 matrix: svds reports after each product with A or A^T.
    make = lambda c: rng.standard_normal((c, 400))
    call = lambda a: svdkit.svds(a, 10, n_power_iter=8)
elif kind == "sparse svds":
    import scipy.sparse
    make = lambda c: scipy.sparse.random(c, 2000, density=0.02, format="csr", random_state=0)
    call = lambda a: svdkit.svds(a, 10, n_power_iter=8)
elif kind == "TruncatedSVD":
    from svdkit.sklearn import TruncatedSVD
    make = lambda c: rng.standard_normal((c, 400))
    call = lambda a: TruncatedSVD(10, n_iter=8).fit(a)
elif kind == "svd_compressed":
    # Dask's threaded scheduler: the main thread waits for the tasks, and the signal
    # interrupts the wait.
    import dask, dask.array as da, svdkit.dask
    make = lambda c: da.from_array(rng.standard_normal((c, 400)), chunks=(-(-c // 4), 400))
    call = lambda a: dask.compute(*svdkit.dask.svd_compressed(a, 10, n_power_iter=8), scheduler="threads")
else:
    # One n x n matrix: the decomposition reports its stages as it goes.
    make = lambda c: rng.standard_normal((c, c))
    call = lambda a: svdkit.svd(a)
if count == 0:
    count = {"stack": 40, "matrix": 300}.get(kind, 20000)
    t = time.monotonic(); call(make(count)); t = time.monotonic() - t
    scale = (seconds / t) ** (1 / 3) if kind == "matrix" else seconds / t
    count = max(count, int(count * scale))
a = make(count)
print("ready", count, flush=True)
t0 = time.monotonic()
try:
    call(a)
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic() - t0, flush=True)
else:
    print("finished", time.monotonic() - t0, flush=True)
"""


def run(kind, seconds, count=0, interrupt_after=None):
    p = subprocess.Popen([sys.executable, "-c", SCRIPT, kind, str(seconds), str(count)],
                         stdout=subprocess.PIPE, text=True)
    try:
        word, n = p.stdout.readline().split()
        assert word == "ready"
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            p.send_signal(signal.SIGINT)
        how, elapsed = p.stdout.read().split()
        assert p.wait(timeout=120) == 0
    finally:
        p.kill()
    return int(n), how, float(elapsed)


def signal_time(full):
    # A second into the call, or earlier when the machine ran it faster than sized for.
    return min(1.0, 0.3 * full)


@pytest.mark.parametrize("kind", ["stack", "matrix", "svds", "sparse svds", "TruncatedSVD", "svd_compressed"])
def test_ctrl_c_stops_a_call_within_a_fraction_of_its_time(kind):
    # A stack stops between its matrices; one large decomposition at the engine's next
    # report point, every few milliseconds of work; svds (and TruncatedSVD) after its next
    # product; svd_compressed where Dask's scheduler waits for its tasks.
    seconds = 4.0 if kind == "matrix" else 5.0
    count, how, full = run(kind, seconds)
    assert how == "finished"
    at = signal_time(full)
    _, how, elapsed = run(kind, seconds, count, interrupt_after=at)
    assert how == "KeyboardInterrupt"
    # Stopped within 1.5 s of the signal, and well before the call's own end.
    assert elapsed < at + 1.5 and elapsed < 0.75 * full, (at, elapsed, full)
