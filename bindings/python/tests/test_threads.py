"""Long walks: the GIL released, Python threads side by side, Ctrl-C, progress and cancellation."""
import concurrent.futures
import os
import pathlib
import textwrap
import threading
import time

import numpy as np
import pytest

import tarvolo
from helpers import StartedThreads, check_ctrl_c_stops, check_reports_count_up_to_the_total, same_bits

TESTS = pathlib.Path(__file__).resolve().parent


WALKS = {
    "prodrecfunction": lambda t: tarvolo.prodrecfunction(0.0, t.values, t.weights, t.counts, t.bounds),
    "prodsum on one thread": lambda t: t.prodsum(0.0, threads=1, method="walk", comparison="single"),
    "prodsum on two threads": lambda t: t.prodsum(0.0, threads=2, method="walk", comparison="single"),
    "prodsum of two thresholds": lambda t: t.prodsum([0.0, 0.0], threads=1, method="walk", comparison="single"),
}


@pytest.mark.parametrize("walk", WALKS.values(), ids=WALKS.keys())
def test_python_runs_while_a_walk_runs(long_table, walk):
    # Were the GIL held during the walk, this thread could take no time
    # stamp between the walk's first and last few milliseconds.
    window = {}

    def run():
        window["start"] = time.perf_counter()
        walk(long_table)
        window["end"] = time.perf_counter()

    walker = threading.Thread(target=run)
    stamps = []
    walker.start()
    while walker.is_alive():
        stamps.append(time.perf_counter())
        time.sleep(0.001)
    walker.join()
    start, end = window["start"], window["end"]
    third = (end - start) / 3
    assert third > 0.02, "the walk was too short to tell"
    assert sum(start + third < s < end - third for s in stamps) >= 5


def test_walks_side_by_side_give_the_same_bits(long_table):
    rng = np.random.default_rng(4)
    table = tarvolo.LevelTable([rng.random(30) for _ in range(5)],
                               [rng.standard_normal(30) for _ in range(5)])
    thresholds = [0.0, 1e-4, 1e-3, 0.01, 0.05, 0.1]
    alone = [table.prodsum(t, threads=1, method="walk", comparison="single") for t in thresholds]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        for threads in [1, 2, None]:
            side_by_side = list(pool.map(lambda t: table.prodsum(t, threads=threads, method="walk", comparison="single"), thresholds))
            assert np.array_equal(side_by_side, alone)
        raw = list(pool.map(lambda t: tarvolo.prodrecfunction(t, table.values, table.weights,
                                                                table.counts, table.bounds),
                            thresholds))
        assert np.array_equal(raw, alone)


CHILD = textwrap.dedent("""
    import signal, sys, time
    sys.path.insert(0, {tests!r})
    from helpers import StartedThreads, all_pass_table

    # Python turns SIGINT into KeyboardInterrupt only if SIGINT was not
    # ignored when it started, and in the background of a non-interactive
    # shell it is: take the handler that Python installs otherwise.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    # 40**8 combinations, all passing: hours of work.
    table = all_pass_table(8, 40, seed=3)
    reports = []

    def announce(done, total):
        # Called on this thread about every 0.1 s of the walk: the first
        # call tells the test that the walk runs.
        if not reports:
            print("walking", flush=True)
        reports.append(done)

    with StartedThreads() as walk:
        try:
            table.prodsum(0.0, threads={threads}, progress=announce, method="walk", comparison="single")
            print("finished", flush=True)
        except KeyboardInterrupt:
            stopped = time.time()
            print("interrupted", stopped, walk.left(), flush=True)
""")


@pytest.mark.interrupt
@pytest.mark.parametrize("threads", [None, 1])
def test_ctrl_c_stops_a_long_walk(threads):
    # The child says that its walk runs from its first report.
    check_ctrl_c_stops(CHILD.format(tests=str(TESTS), threads=threads), "walking")


class Stop(Exception):
    pass


def test_an_exception_from_the_progress_callable_stops_the_walk(hours_table):
    calls = []

    def progress(done, total):
        calls.append((done, total))
        if len(calls) == 2:
            raise Stop

    with StartedThreads() as walk:
        with pytest.raises(Stop):
            hours_table.prodsum(0.0, threads=2, progress=progress, method="walk", comparison="single")
    assert len(calls) == 2 and calls[0][1] == calls[1][1] > calls[1][0]
    assert walk.left() == 0


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="threads are counted in /proc")
def test_no_more_threads_than_processors_however_many_are_asked(long_table):
    # The layer's workers, counted from a thread started before them (so
    # not named as they are) while the walk runs.
    started, done, most = StartedThreads(), threading.Event(), [0]

    def count():
        while not done.is_set():
            if hasattr(started, "tag"):
                most[0] = max(most[0], started.running())
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        with started:
            got = long_table.prodsum(0.0, threads=2**32 - 1, method="walk", tail="upper", comparison="single")
    finally:
        done.set()
        counter.join()
    assert same_bits(got, long_table.prodsum(0.0, threads=1, method="walk", tail="upper", comparison="single"))
    assert 0 < most[0] <= len(os.sched_getaffinity(0))


def test_progress_calls_count_up_to_the_total(long_table):
    calls = []
    sums = long_table.prodsum([0.0, 0.5], threads=2, progress=lambda d, t: calls.append((d, t)), method="walk", comparison="single")
    assert np.array_equal(sums, long_table.prodsum([0.0, 0.5], threads=1, method="walk", comparison="single"))
    check_reports_count_up_to_the_total(calls)


def test_progress_bar_on_stderr(long_table, capsys):
    result = long_table.prodsum(0.0, progress=True, method="walk", comparison="single")
    assert result == long_table.prodsum(0.0, method="walk", comparison="single")
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "prodsum" in captured.err and "100%" in captured.err and "task" in captured.err


def test_the_progress_bar_appears_once_the_total_is_known(capsys):
    from tarvolo._options import Bar

    bar = Bar()
    for report in [(0, 0), (0, 0)]:  # a meet being planned
        bar(*report)
    # (Other threads of the session, a Dask cluster's, may log to stderr meanwhile.)
    assert "prodsum" not in capsys.readouterr().err
    for report in [(3, 8), (8, 8)]:
        bar(*report)
    bar.close()
    err = capsys.readouterr().err
    # A bar without a total would read "0task [00:00, ?task/s]"; the rate of this one may end in
    # 0 too ("237974.70task/s"), so the bracket that follows the count tells them apart.
    assert "prodsum" in err and "8/8" in err and "100%" in err and "0task [" not in err


def test_progress_of_a_small_walk():
    calls = []
    assert tarvolo.prodsum([[1.0]], [[2.0]], 0.5, progress=lambda d, t: calls.append((d, t)), method="walk", comparison="single") == 2.0
    assert calls == [(1, 1)]
