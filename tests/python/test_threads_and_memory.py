"""The GIL is released during computations, and repeated calls leak neither Python
objects nor memory."""

import gc
import re
import os
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import svdkit


def _run_concurrently(fns):
    threads = [threading.Thread(target=f) for f in fns]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def test_other_python_threads_run_during_a_computation(rng):
    # A counter in a second thread advances while one call decomposes a large matrix;
    # if the call held the GIL the counter would stand still until it returned.
    a = rng.standard_normal((500, 500))
    ticks = []
    running = threading.Event()
    done = threading.Event()

    def counter():
        running.set()
        while not done.is_set():
            ticks.append(time.perf_counter())

    def compute():
        running.wait()
        start = time.perf_counter()
        svdkit.svd(a, threads=1)
        compute.window = (start, time.perf_counter())
        done.set()

    t = threading.Thread(target=counter)
    t.start()
    compute()
    t.join()
    begin, end = compute.window
    during = [x for x in ticks if begin < x < end]
    assert end - begin > 0.02
    # Python's switch interval is 5 ms: a held GIL would allow at most a few ticks.
    assert len(during) > 1000


def _cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


@pytest.mark.skipif(_cpus() < 2, reason="needs two CPUs for this process")
def test_two_threads_finish_two_problems_in_clearly_less_than_twice_the_time(rng):
    # Each call on one library thread; two Python threads, two matrices. The machine may
    # be shared, so the best of a few rounds is taken and the margin is generous: a held
    # GIL gives a ratio of 2 or more.
    a = rng.standard_normal((400, 400))
    b = rng.standard_normal((400, 400))
    one = lambda: svdkit.svd(a, threads=1)  # noqa: E731
    two = lambda: svdkit.svd(b, threads=1)  # noqa: E731
    one()
    ratios = []
    for _ in range(4):
        t1 = _run_concurrently([one])
        t2 = _run_concurrently([one, two])
        ratios.append(t2 / t1)
        if min(ratios) < 1.6:
            break
    if min(ratios) >= 1.6:
        load = os.getloadavg()[0]
        if load > _cpus() - 0.5:
            pytest.skip(f"machine busy (load average {load:.1f} on {_cpus()} CPUs); "
                        f"ratios {['%.2f' % r for r in ratios]}")
    assert min(ratios) < 1.6, ratios


def test_a_stack_uses_the_library_threads(rng):
    # Not a speed test: threads=2 and threads=1 give the same bits, and both run.
    a = rng.standard_normal((256, 20, 20))
    assert np.array_equal(svdkit.svd(a, compute_uv=False, threads=2),
                          svdkit.svd(a, compute_uv=False, threads=1))


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


CALLS = {
    "svd": lambda a, b: svdkit.svd(a),
    "svd values": lambda a, b: svdkit.svd(a, compute_uv=False),
    "svd stack": lambda a, b: svdkit.svd(np.stack([a, a])),
    "lstsq": lambda a, b: svdkit.lstsq(a, b),
    "pinv": lambda a, b: svdkit.pinv(a),
    "matrix_rank": lambda a, b: svdkit.matrix_rank(a),
    "cond": lambda a, b: svdkit.cond(a),
    "decompose": lambda a, b: svdkit.decompose(a).solve(b),
    "float32 copy": lambda a, b: svdkit.svd(a.astype(np.float32).T),
}


def _error_call(a, b):
    bad = a.copy()
    bad[1, 2] = np.nan
    try:
        svdkit.svd(bad)
    except svdkit.LinAlgError as e:
        return e.row
    raise AssertionError("no error")


CALLS["error"] = _error_call


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("name", list(CALLS))
def test_no_leak_over_many_calls(name, rng):
    call = CALLS[name]
    a = rng.standard_normal((3, 3))
    b = rng.standard_normal(3)
    refs = (sys.getrefcount(a), sys.getrefcount(b))
    for _ in range(200):
        call(a, b)
    gc.collect()
    tracemalloc.start()
    rss = _rss_bytes()
    before = tracemalloc.take_snapshot()
    for _ in range(10_000):
        call(a, b)
    gc.collect()
    after = tracemalloc.take_snapshot()
    grown = _rss_bytes() - rss
    tracemalloc.stop()
    traced = sum(s.size_diff for s in after.compare_to(before, "filename"))
    assert (sys.getrefcount(a), sys.getrefcount(b)) == refs
    assert traced < 64 * 1024, traced
    assert grown < 4 * 1024 * 1024, grown


# Entry points given huge broadcast views (which cost no memory), run in a child process
# whose address space is limited to 4 GiB: a dimension beyond the library's limit is a
# ValueError before anything is allocated; a matrix within it whose working storage cannot
# be had is a MemoryError that says how much was asked for.
_HUGE_CALLS = {
    "svd values": "svdkit.svd(a, compute_uv=False)",
    "svd": "svdkit.svd(a, full_matrices=False)",
    "cond": "svdkit.cond(a)",
    "matrix_rank": "svdkit.matrix_rank(a)",
    "lstsq": "svdkit.lstsq(a, a[:, :1])",
    "pinv": "svdkit.pinv(a)",
    "decompose": "svdkit.decompose(a)",
}

_HUGE_SCRIPT = """
import json, resource, sys
import numpy as np
import svdkit
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
out = {}
for shape, call in json.loads(sys.argv[1]):
    a = np.broadcast_to(np.ones((1, 1)), tuple(shape))
    try:
        eval(call)
        out[call + str(shape)] = ["no error", ""]
    except Exception as e:
        out[call + str(shape)] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS")
def test_huge_shapes_are_refused_before_allocating_and_memory_errors_say_how_much():
    import json
    import subprocess
    cases = [((2**31, 1), c) for c in _HUGE_CALLS.values()] + \
            [((65537, 65537), c) for c in _HUGE_CALLS.values()]
    run = subprocess.run([sys.executable, "-c", _HUGE_SCRIPT, json.dumps(cases)],
                         capture_output=True, text=True, timeout=300, env=os.environ)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    for shape, call in cases:
        kind, message = got[call + str(list(shape))]
        if shape[0] == 2**31:
            assert (kind, message) == ("ValueError", "A: dimension 2147483648 exceeds the largest "
                                       "supported (2147483647)"), call
        else:
            assert kind == "MemoryError", (call, kind, message)
            assert re.search(r"allocate \d+(\.\d)? GiB|allocate \d+ bytes \(\d+\.\d GiB\)",
                             message), (call, message)
