"""Sums on an executor: the layer's plan of batches submitted to workers, their results folded here."""
from __future__ import annotations

import collections
import os
import threading
from typing import Any, Callable, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from . import _core

# Tables for which a worker process keeps a Worker, and with it what the
# batches built for the table (meet's lower lists): the last few used, so
# that the thresholds of a call, and the next calls on the same table,
# find theirs.
RECENT_TABLES = 3

# The most memory, in bytes, that a batch's meet list or merge states may
# take in this process, whatever the batch asks for; 0 as local calls take
# 0 (the default list size where the machine holds it).  Set it in each
# worker process (with Dask, client.run) before the batches come.
worker_memory_limit = 0

_workers_lock = threading.Lock()
_workers: "collections.OrderedDict[str, _core.Worker]" = collections.OrderedDict()


def worker_for(table: _core.Table) -> _core.Worker:
    """This process's Worker of the table: one per digest, however often the table arrives.

    A Worker kept under the table's digest serves it only where it holds
    the very table, compared whole, and keeps this process's memory limit.
    """
    digest = table.digest
    with _workers_lock:
        worker = _workers.pop(digest, None)
        if worker is None or worker.memory_limit != worker_memory_limit or not worker.holds(table):
            worker = _core.Worker(table, worker_memory_limit)
        _workers[digest] = worker
        while len(_workers) > RECENT_TABLES:
            _workers.popitem(last=False)
        return worker


def run_batch(table: _core.Table, batch: bytes) -> bytes:
    """On a worker: a batch's result, with the GIL released.

    Each executor slot runs one batch at a time on one thread; batches that
    run at once in one process (Dask's worker threads, a thread pool) share
    the process's Worker, and a list that several need is built once while
    the others wait.
    """
    return worker_for(table).run(batch, 1)


def worker_slots(executor: Any) -> int:
    """How many tasks the executor runs at once, as far as it tells."""
    info = getattr(executor, "scheduler_info", None)
    if callable(info):
        workers = info().get("workers", {})
        threads = sum(int(w.get("nthreads", 1)) for w in workers.values())
        if threads > 0:
            return threads
    pool_size = getattr(executor, "_max_workers", None)
    if isinstance(pool_size, int) and pool_size > 0:
        return pool_size
    return os.cpu_count() or 1


def run_batches(executor: Any, fn: Callable[..., Any], batches: Sequence[tuple[Any, ...]],
                sizes: Sequence[int], report: Optional[Callable[[int, int], Any]]) -> list[Any]:
    """fn(*batch) on the executor for every batch; their results, in order.

    Progress counts the tasks (sizes) of the batches back.  On any
    exception, KeyboardInterrupt included, the batches not yet started are
    cancelled and the exception goes on.
    """
    futures = [executor.submit(fn, *batch) for batch in batches]
    results = []
    try:
        done, total = 0, int(sum(sizes))
        for k, future in enumerate(futures):
            results.append(future.result())
            done += sizes[k]
            if report is not None:
                report(done, total)
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    if not futures and report is not None:
        report(0, 0)
    return results


def sums_on(executor: Any, table: _core.Table, thresholds: NDArray[np.float64], method: _core.Method,
            tail: _core.Tail, comparison: _core.Comparison, memory_limit: int,
            report: Optional[Callable[[int, int], Any]]
            ) -> tuple[NDArray[np.float64], list[_core.LayerWarning]]:
    """The sums of prodsum with its batches run on `executor`, and the plan's warnings.

    A Dask client gets the table once per worker (scattered, and each
    batch names it); any other executor gets it with each batch, and the
    plan deals one batch per worker.
    """
    if len(thresholds) == 0:
        return np.zeros(0), []
    scatter = getattr(executor, "scatter", None)
    slots = worker_slots(executor)
    plan = _core.Plan(table, thresholds, report, method, tail, comparison, memory_limit, slots, 1,
                      not callable(scatter))
    batches = plan.batches()
    shipped: Any = table
    if batches and callable(scatter):
        shipped = scatter(table, broadcast=True, hash=False)
    results = run_batches(executor, run_batch, [(shipped, batch) for batch, _ in batches],
                          [tasks for _, tasks in batches], report)
    return plan.fold(results), plan.warnings()
