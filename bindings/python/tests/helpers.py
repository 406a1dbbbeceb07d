"""Helpers the tests share: bit-for-bit comparison, tables of long walks and the threads a walk starts."""
import itertools
import os
import threading
import time

import numpy as np

import tarvolo


def same_bits(a, b):
    """Whether two doubles, or arrays of them, have the same bits, any NaN matching any NaN."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan = np.isnan(a)
    return bool(np.array_equal(nan, np.isnan(b))) and a[~nan].tobytes() == b[~nan].tobytes()


def all_pass_table(nlevels, items, seed):
    """Random values in (0, 1]: with threshold 0 every one of items**nlevels combinations passes."""
    rng = np.random.default_rng(seed)
    values = [1 - rng.random(items) for _ in range(nlevels)]
    weights = [rng.random(items) for _ in range(nlevels)]
    return tarvolo.LevelTable(values, weights)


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

    def left(self, seconds=10.0):
        """How many of them are still there once they have had `seconds` to end.

        A thread that has been joined can still be listed in /proc a moment
        after its join has returned.
        """
        deadline = time.monotonic() + seconds
        while True:
            n = sum(name == self.tag and tid != self._caller for tid, name in _thread_names().items())
            if n == 0 or time.monotonic() > deadline:
                return n
            time.sleep(0.01)
