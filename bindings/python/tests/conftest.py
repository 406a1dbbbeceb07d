"""Shared fixtures: the native library through ctypes, a process pool, a Dask cluster on loopback, long tables."""
import concurrent.futures
import ctypes
import logging
import multiprocessing
import os
import pathlib
from ctypes import POINTER, c_double, c_int32

import numpy as np
import pytest
from hypothesis import settings

from helpers import all_pass_table

# No example database in whatever directory the tests run from.
settings.register_profile("tarvolo", database=None, deadline=None)
settings.load_profile("tarvolo")

TOP = pathlib.Path(__file__).resolve().parents[3]


class Native:
    """libtarvolo.so's four routines, called as a C host calls them."""

    def __init__(self, path):
        self.lib = lib = ctypes.CDLL(str(path))
        doubles, ints = POINTER(c_double), POINTER(c_int32)
        lib.prodrecfunction.argtypes = [doubles, doubles, doubles, doubles, ints, ints, doubles]
        lib.prodrecfunction.restype = None
        lib.recfun.argtypes = [c_int32, c_double, c_double, doubles, doubles, doubles, ints, ints,
                               ints, doubles]
        lib.recfun.restype = c_double
        lib.cumsum.argtypes = [ints, ints, ints]
        lib.cumsum.restype = None
        lib.sum.argtypes = [doubles, c_int32, doubles]
        lib.sum.restype = None

    @staticmethod
    def _d(a):
        a = np.ascontiguousarray(a, dtype=np.float64)
        return a, a.ctypes.data_as(POINTER(c_double))

    @staticmethod
    def _i(a):
        a = np.ascontiguousarray(a, dtype=np.int32)
        return a, a.ctypes.data_as(POINTER(c_int32))

    def prodrecfunction(self, threshold, values, weights, counts, bounds):
        keep = [self._d(values), self._d(weights), self._i(counts), self._d(bounds)]
        result, t, n = c_double(), c_double(threshold), c_int32(len(counts))
        self.lib.prodrecfunction(ctypes.byref(result), ctypes.byref(t), keep[0][1], keep[1][1],
                                 ctypes.byref(n), keep[2][1], keep[3][1])
        return result.value

    def recfun(self, level, valueprod, weightprod, threshold, values, weights, counts, offsets,
               bounds):
        keep = [self._d(values), self._d(weights), self._i(counts), self._i(offsets),
                self._d(bounds)]
        t, n = c_double(threshold), c_int32(len(counts))
        return self.lib.recfun(level, valueprod, weightprod, ctypes.byref(t), keep[0][1],
                               keep[1][1], ctypes.byref(n), keep[2][1], keep[3][1], keep[4][1])

    def cumsum(self, x):
        x, px = self._i(x)
        out, pout = self._i(np.zeros(len(x) + 1))
        self.lib.cumsum(px, ctypes.byref(c_int32(len(x))), pout)
        return out

    def sum(self, x):
        x, px = self._d(x)
        out = c_double()
        self.lib.sum(px, len(x), ctypes.byref(out))
        return out.value


@pytest.fixture(scope="session")
def native():
    path = pathlib.Path(os.environ.get("TARVOLO_LIBRARY", TOP / "build" / "linux" / "libtarvolo.so"))
    assert path.exists(), f"{path} is missing: build it with cmake --preset linux first"
    return Native(path)


def pytest_collection_modifyitems(items):
    # -m "not dask" must leave out every test that starts the cluster.
    for item in items:
        if "dask_client" in getattr(item, "fixturenames", ()) and item.get_closest_marker("dask") is None:
            raise pytest.UsageError(f"{item.nodeid} uses the Dask cluster: mark it @pytest.mark.dask")


@pytest.fixture(scope="session")
def dask_client():
    """A cluster of two worker processes on this machine, listening on loopback only."""
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                           silence_logs=logging.ERROR)
    client = Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def process_pool():
    """Two worker processes, started afresh as spawn starts them."""
    with concurrent.futures.ProcessPoolExecutor(
            2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.fixture(scope="session")
def long_table():
    """A table whose walk at threshold 0 takes about a second on one thread here."""
    return all_pass_table(6, 42, seed=11)


@pytest.fixture(scope="session")
def hours_table():
    """A table whose walk at threshold 0 takes hours: 40**8 combinations, all passing."""
    return all_pass_table(8, 40, seed=3)
