"""Walks on an executor: a plan's tasks sent in batches to workers, their results folded here."""
from __future__ import annotations

import os
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _core

# Batches per worker thread when the table waits on the workers already:
# a lost worker then costs a few small batches, and a slow one holds up
# little.  Where each batch carries the table, one batch per worker.
BATCHES_PER_SLOT = 4


def worker_slots(executor: Any) -> int:
    """How many tasks the executor runs at once, as far as it tells."""
    info = getattr(executor, "scheduler_info", None)
    if callable(info):
        workers = info().get("workers", {})
        slots = sum(int(w.get("nthreads", 1)) for w in workers.values())
        if slots > 0:
            return slots
    slots = getattr(executor, "_max_workers", None)
    if isinstance(slots, int) and slots > 0:
        return slots
    return os.cpu_count() or 1


def run_batch(table: _core.Table, thresholds: NDArray[np.float64], walks: NDArray[np.int32],
              levels: NDArray[np.int32], valueprods: NDArray[np.float64],
              weightprods: NDArray[np.float64]) -> NDArray[np.float64]:
    """On a worker: the batch's tasks, walk by walk, with the GIL released."""
    results = np.empty(len(levels))
    starts = np.flatnonzero(np.diff(walks, prepend=-1)) if len(walks) else np.zeros(0, np.int64)
    ends = np.append(starts[1:], len(walks))
    for start, end in zip(starts, ends):
        results[start:end] = _core.run_tasks(table, float(thresholds[walks[start]]),
                                             levels[start:end], valueprods[start:end],
                                             weightprods[start:end])
    return results


def prodsum_on(executor: Any, table: _core.Table, thresholds: NDArray[np.float64],
               reporter: Any) -> NDArray[np.float64]:
    """One walk per threshold with the tasks on `executor`; the sums have the local bits."""
    if len(thresholds) == 0:
        return np.zeros(0)
    slots = worker_slots(executor)
    plans = [_core.Plan(table, float(t), slots) for t in thresholds]
    parts = [plan.tasks() for plan in plans]
    levels = np.concatenate([p[0] for p in parts]).astype(np.int32, copy=False)
    valueprods = np.concatenate([p[1] for p in parts])
    weightprods = np.concatenate([p[2] for p in parts])
    walks = np.repeat(np.arange(len(plans), dtype=np.int32), [len(p[0]) for p in parts])
    ntasks = len(levels)
    results = np.zeros(ntasks)
    report = getattr(reporter, "report", reporter)

    if ntasks:
        scatter = getattr(executor, "scatter", None)
        if callable(scatter):
            # A Dask client: the table goes to every worker once, and the
            # batches name it.
            shipped = scatter(table, broadcast=True, hash=False)
            nbatches = slots * BATCHES_PER_SLOT
        else:
            shipped = table
            nbatches = slots
        nbatches = max(1, min(nbatches, ntasks))
        # Every nbatches-th task: a sorted table's large tasks come first
        # in walk order, and so spread over all batches.
        batches = [np.arange(b, ntasks, nbatches) for b in range(nbatches)]
        futures = [executor.submit(run_batch, shipped, thresholds, walks[k], levels[k],
                                   valueprods[k], weightprods[k]) for k in batches]
        try:
            done = 0
            for k, future in zip(batches, futures):
                results[k] = future.result()
                done += len(k)
                if report is not None:
                    report(done, ntasks)
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    elif report is not None:
        report(0, 0)

    sums = np.empty(len(plans))
    first = 0
    for w, plan in enumerate(plans):
        n = len(parts[w][0])
        sums[w] = plan.fold(np.ascontiguousarray(results[first:first + n]))
        first += n
    return sums
