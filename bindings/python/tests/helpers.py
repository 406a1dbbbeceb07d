"""Helpers the tests share: bit-for-bit comparison, progress reports, random tables of wild values with
weights that show every combination, which combinations pass each event, tables of long walks and skewed
tables, the threads a walk starts, Ctrl-C, executors that record or lose workers, and clusters of one worker."""
import contextlib
import itertools
import logging
import math
import os
import signal
import subprocess
import sys
import threading
import time
from fractions import Fraction

import numpy as np
import pytest

import tarvolo

# Marks for tests that sum, on purpose, at thresholds beyond binary32's normal range or under
# memory limits that move meet's split: their warnings are expected there (and fail any other).
sums_beyond_binary32 = pytest.mark.filterwarnings("ignore::tarvolo.PrecisionWarning")
sums_under_memory_limits = pytest.mark.filterwarnings("ignore::tarvolo.MemoryLimitWarning")


def same_bits(a, b):
    """Whether two doubles, or arrays of them, have the same bits, any NaN matching any NaN."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan = np.isnan(a)
    return bool(np.array_equal(nan, np.isnan(b))) and a[~nan].tobytes() == b[~nan].tobytes()


def check_reports_count_up_to_the_total(calls):
    """Progress reports (done, total): (0, 0) while a meet is planned, if any, then one total
    that done counts up to, the last report done == total > 0."""
    planning = [call for call in calls if call[1] == 0]
    assert calls[:len(planning)] == planning == [(0, 0)] * len(planning), calls
    counted = calls[len(planning):]
    done = [d for d, _ in counted]
    assert len({t for _, t in counted}) == 1 and done == sorted(done), calls
    assert counted[-1][0] == counted[-1][1] > 0, calls


def all_pass_table(nlevels, items, seed):
    """Random values in (0, 1]: with threshold 0 every one of items**nlevels combinations passes."""
    rng = np.random.default_rng(seed)
    values = [1 - rng.random(items) for _ in range(nlevels)]
    weights = [rng.random(items) for _ in range(nlevels)]
    return tarvolo.LevelTable(values, weights)


def skewed_levels(nlevels, items, seed):
    """Many small values (exp(-6 u^2)), weights of both signs: long lists for meet, many upper paths,
    and sums whose bits tell meet from the walk."""
    rng = np.random.default_rng(seed)
    values = [np.exp(-6 * rng.random(items) ** 2) for _ in range(nlevels)]
    weights = [rng.random(items) - 0.4 for _ in range(nlevels)]
    return values, weights


# Random tables of wild values, with weights that show any combination counted wrongly.

FLT_MAX = float(np.finfo(np.float32).max)
SPECIAL_THRESHOLDS = [math.nan, math.inf, -math.inf, 0.0, -0.0, -1.0, 2.0**-150, 2.0**-149, 5e-324,
                      FLT_MAX, 2.0**128, 1e39]


def item_value(rng, level):
    """A value for a level: ties, zeros, values a few ulps apart, huge and tiny ones,
    subnormals, binary32 rounding points."""
    kind = rng.integers(9)
    if kind == 0:
        return level[rng.integers(len(level))] if level else 1.0
    if kind == 1:
        return 0.0
    if kind == 2:
        v = level[-1] if level else 0.75
        for _ in range(rng.integers(1, 4)):
            v = float(np.nextafter(v, 0.0 if rng.random() < 0.5 else 2.0))
        return v
    if kind == 3:
        return math.ldexp(1 + rng.random(), int(rng.integers(-1100, 300)))
    if kind == 4:
        return 5e-324 * int(rng.integers(1, 5))
    if kind == 5:
        return float(np.nextafter(np.float32(rng.random()), np.float32(2))) * float(rng.choice([1, 0.5]))
    return rng.random()


def random_levels(rng, most_levels, most_items, most_combinations):
    """Values for up to most_levels levels, in no order, now and then a level without items."""
    values, combinations = [], 1
    for _ in range(rng.integers(1, most_levels + 1)):
        count = 0 if rng.random() < 0.04 else int(rng.integers(1, most_items + 1))
        while count > 1 and combinations * count > most_combinations:
            count -= 1
        combinations *= max(count, 1)
        level = []
        for _ in range(count):
            level.append(item_value(rng, level))
        values.append(level)
    return values


def power_of_two_weights(values):
    """Weights whose product over combination c (numbered in the items' order as given, the
    last level fastest) is 2**(c - 25): the sum over any set of up to 53 combinations is exact
    in a double, and any combination counted wrongly shows in it."""
    weights, stride = [None] * len(values), 1
    for level in reversed(range(len(values))):
        weights[level] = [math.ldexp(1.0, i * stride - (25 if level == 0 else 0))
                          for i in range(len(values[level]))]
        stride *= max(len(values[level]), 1)
    return weights


def combinations(values, weights):
    """Every combination, the last level fastest: its value product formed as the walk forms
    it (level by level from 1.0, each product rounded to binary64) and its weights' product."""
    v, w = np.ones(1), np.ones(1)
    with np.errstate(all="ignore"):
        for level_values, level_weights in zip(values, weights):
            v = np.multiply.outer(v, np.asarray(level_values, dtype=np.float64)).ravel()
            w = np.multiply.outer(w, np.asarray(level_weights, dtype=np.float64)).ravel()
    return v, w


# Every tail and comparison.
EVENTS = [("upper", "single"), ("lower", "single"), ("upper", "exact"), ("lower", "exact")]


def exact_products(values):
    """Each combination's exact value product, the last level fastest, as a Fraction."""
    out = [Fraction(1)]
    for level in values:
        out = [p * Fraction(v) for p in out for v in level]
    return out


def passing(products, exact, threshold, tail, comparison):
    """Which combinations pass: by the single-precision test (the walk's rounded products and the
    threshold each rounded to binary32), or by their exact products against the threshold itself,
    ties passing in both tails."""
    if math.isnan(threshold):
        return np.zeros(len(products), dtype=bool)
    if comparison == "single":
        with np.errstate(all="ignore"):
            p, t = products.astype(np.float32), np.float32(threshold)
        return p >= t if tail == "upper" else p <= t
    if math.isinf(threshold):
        everything = (threshold > 0) == (tail == "lower")
        return np.full(len(products), everything)
    t = Fraction(threshold)
    return np.array([q >= t if tail == "upper" else q <= t for q in exact], dtype=bool)


def thresholds_for(products, rng):
    """The special thresholds, and thresholds at and around products that occur: each
    product, its neighbours, its binary32 rounding, that's neighbours and the point halfway up."""
    out = list(SPECIAL_THRESHOLDS)
    with np.errstate(all="ignore"):
        for p in rng.choice(products, size=min(5, len(products)), replace=False):
            f = np.float32(p)
            up, down = np.nextafter(f, np.float32(np.inf)), np.nextafter(f, np.float32(-np.inf))
            out += [float(p), float(np.nextafter(p, np.inf)), float(np.nextafter(p, -np.inf)),
                    float(f), float(up), float(down), (float(f) + float(up)) / 2]
    return out


def build_or_none(values, weights):
    try:
        return tarvolo.LevelTable(values, weights)
    except ValueError as e:
        assert "beyond binary64's range" in str(e)  # huge values whose products overflow
        return None


def _thread_names():
    """This process's native threads, by id, with their names."""
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[int(tid)] = f.read().rstrip("\n")
        except OSError:  # the thread ended meanwhile
            pass
    return names


def _name_this_thread(name):
    with open(f"/proc/self/task/{threading.get_native_id()}/comm", "w") as f:
        f.write(name)


class StartedThreads:
    """The native threads that this thread starts inside a with block.

    Inside the block the thread carries a name of its own, which every
    thread it starts takes on; threads that the rest of the process starts
    or ends meanwhile (a Dask cluster's) are not counted.
    """

    _tags = itertools.count()

    def __enter__(self):
        self._caller = threading.get_native_id()
        self._name = _thread_names()[self._caller]
        self.tag = f"walk-{next(self._tags)}"
        _name_this_thread(self.tag)
        return self

    def __exit__(self, *exc):
        _name_this_thread(self._name)

    def running(self):
        """How many of them there are now."""
        return sum(name == self.tag and tid != self._caller for tid, name in _thread_names().items())

    def left(self, seconds=10.0):
        """How many of them are still there once they have had `seconds` to end.

        A thread that has been joined can still be listed in /proc a moment
        after its join has returned.
        """
        deadline = time.monotonic() + seconds
        while True:
            n = self.running()
            if n == 0 or time.monotonic() > deadline:
                return n
            time.sleep(0.01)


def check_ctrl_c_stops(code, ready):
    """Runs code in a child Python and sends it SIGINT once it prints `ready`.

    The signal goes only once the child has said that its work runs, so
    that it cannot race the work's start.  The child then prints
    "interrupted", the time it stopped and how many of its work's threads
    are left: it must stop within seconds, not the hours of its work, with
    none left, and exit cleanly.
    """
    child = subprocess.Popen([sys.executable, "-c", code],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == ready
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    words = out.split()
    assert words and words[0] == "interrupted", out
    assert float(words[1]) - sent < 10.0
    assert int(words[2]) == 0
    assert child.returncode == 0


# A batch's header: eleven 64-bit words (tag, method, the table's digest,
# the plan's id, the batch's index, the body's length, its checksum).
FRAME_HEADER_BYTES = 88


def bodies(batches):
    """The tasks the batches hold, without their frames: two plans of one sum deal the same tasks,
    and differ only in their ids and checksums."""
    return [bytes(batch)[FRAME_HEADER_BYTES:] for batch in batches]


class Recording:
    """An executor that records what it is given and hands it on."""

    def __init__(self, executor):
        self.executor = executor
        self.scattered, self.submitted = [], []

    def submit(self, fn, *args, **kwargs):
        self.submitted.append(args)
        return self.executor.submit(fn, *args, **kwargs)

    def __getattr__(self, name):
        attribute = getattr(self.executor, name)
        if name != "scatter":
            return attribute

        def scatter(data, **kwargs):
            self.scattered.append((data, kwargs))
            return attribute(data, **kwargs)

        return scatter


def sum_with_a_worker_killed(client, victim, pid, table, threshold, **options):
    """Sums the table on the Dask client and kills worker `victim` (process pid) while it runs a batch.

    Gives the sum's outcome, {"sum": ...} or {"error": ...}, whether the sum
    was still running when the victim died, and the seconds from its death
    to the outcome.
    """
    outcome = {}

    def run():
        try:
            outcome["sum"] = table.prodsum(threshold, executor=client, **options)
        except BaseException as e:  # for the caller
            outcome["error"] = e

    def running_on_victim():
        return client.run(lambda dask_worker: dask_worker.state.executing_count, workers=[victim])[victim]

    runner = threading.Thread(target=run)
    runner.start()
    try:
        # Killed while it runs a batch, whose result is then lost.
        deadline = time.monotonic() + 60
        while not running_on_victim():
            assert time.monotonic() < deadline, "the victim never ran a batch"
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        killed_mid_sum = runner.is_alive()
    finally:
        runner.join(timeout=180)
    assert not runner.is_alive()
    return outcome, killed_mid_sum, time.monotonic() - killed


def check_a_lost_worker_costs_time_not_bits(dask_client, table, threshold, **options):
    """Kills one of the cluster's two workers while it runs a batch of a sum on it.

    The sum must still come, with the local bits, from the worker left
    and the one its nanny starts in the victim's place.  The sum must take
    seconds on a worker, so that it is still running when the victim dies.
    """
    pids = dask_client.run(os.getpid)
    victim = sorted(pids)[0]
    try:
        outcome, killed_mid_sum, _ = sum_with_a_worker_killed(dask_client, victim, pids[victim], table,
                                                             threshold, **options)
        assert "error" not in outcome, outcome.get("error")
        assert killed_mid_sum
        assert same_bits(outcome["sum"], table.prodsum(threshold, **options))
        assert victim not in dask_client.scheduler_info()["workers"]
    finally:
        # The nanny starts a new worker in its place.
        dask_client.wait_for_workers(2, timeout=60)


@contextlib.contextmanager
def one_worker_cluster(nanny):
    """A Dask client of a cluster on loopback whose one worker process a nanny restarts, or nothing does.

    Yields the client, the worker's address and its process id.
    """
    from distributed import Client, LocalCluster

    where = dict(processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                 silence_logs=logging.ERROR)
    worker = None
    with contextlib.ExitStack() as stack:
        if nanny:
            cluster = stack.enter_context(LocalCluster(n_workers=1, threads_per_worker=1,
                                                       worker_dashboard_address="127.0.0.1:0", **where))
        else:
            cluster = stack.enter_context(LocalCluster(n_workers=0, **where))
            worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                       cluster.scheduler_address, "--no-nanny", "--nthreads", "1",
                                       "--host", "127.0.0.1", "--no-dashboard"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        try:
            client = stack.enter_context(Client(cluster))
            client.wait_for_workers(1, timeout=60)
            (address, pid), = client.run(os.getpid).items()
            yield client, address, pid
        finally:
            if worker is not None:
                worker.kill()
                worker.wait(timeout=60)


class KillsItsWorkerOnABatch:
    """A Dask worker plugin: the worker's process dies (SIGKILL) as it starts to run a batch of a sum."""

    def setup(self, worker):
        pass

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("run_batch-"):
            os.kill(os.getpid(), signal.SIGKILL)
