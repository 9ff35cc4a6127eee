"""Calls release the GIL, so threads with their own front ends run in parallel, and one
front end shared by threads gives each call its own right result."""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import quarrow


def test_other_threads_run_while_a_call_runs(demo, images):
    detector = quarrow.VehicleDetector(demo / "vehicle.engine")
    batch = images * 4  # one call of about a second
    ticks = 0
    running = threading.Event()
    stop = threading.Event()

    def count():
        nonlocal ticks
        running.set()
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    running.wait()
    # The counter's pace with the main thread asleep (sleep releases the GIL) ...
    start, t0 = ticks, time.perf_counter()
    time.sleep(0.2)
    pace = (ticks - start) / (time.perf_counter() - t0)
    # ... and during one call. Were the GIL held for the call, the counter could run only
    # at the interpreter's switch points around it: a few switch intervals (5 ms each) of a
    # call of a second, about 1 %. Released, it counts through the call, slowed only by
    # competing for a core with the library's threads.
    start, t0 = ticks, time.perf_counter()
    detector.detect(batch)
    elapsed = time.perf_counter() - t0
    during = ticks - start
    stop.set()
    counter.join()
    assert elapsed > 20 * sys.getswitchinterval()
    assert during > 0.05 * pace * elapsed, (during, pace, elapsed)


def test_threads_with_their_own_front_ends_agree_with_one_thread(demo, images):
    expected = quarrow.VehicleDetector(demo / "vehicle.engine").detect(images)

    def work(_):
        return quarrow.VehicleDetector(demo / "vehicle.engine").detect(images)

    with ThreadPoolExecutor(2) as pool:
        assert list(pool.map(work, range(2))) == [expected, expected]


def test_a_shared_front_end_serves_threads_one_call_at_a_time(demo, images):
    analyzer = quarrow.Analyzer(demo, feature=False)
    expected = [analyzer.analyze(img) for img in images[:6]]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(analyzer.analyze, images[:6] * 3))
    assert got == expected * 3
