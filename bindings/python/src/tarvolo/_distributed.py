"""Sums on an executor: a plan's tasks sent in batches to workers, their results added up here."""
from __future__ import annotations

import collections
import hashlib
import os
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from . import _core

# Batches per worker thread when the table waits on the workers already:
# a lost worker then costs a few small batches, and a slow one holds up
# little.  Where each batch carries the table, one batch per worker.
BATCHES_PER_SLOT = 4

# Lists a worker process keeps for tables that come with each batch: the
# last few used, so that the thresholds of a call, and the next calls on
# the same table, find theirs.
RECENT_LISTS = 4

ListParams = tuple[int, bool, float]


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


def ship(executor: Any, table: _core.Table, per_slot: int) -> tuple[Any, int]:
    """The table as the batches name it, and how many batches each worker slot gets.

    A Dask client gets the table once per worker (the batches name it);
    any other executor gets it with each batch, and one batch per worker.
    """
    scatter = getattr(executor, "scatter", None)
    if callable(scatter):
        return scatter(table, broadcast=True, hash=False), per_slot
    return table, 1


def run_batches(executor: Any, fn: Callable[..., Any], batches: Sequence[tuple[Any, ...]],
                sizes: Sequence[int], take: Callable[[int, Any], None], report: Any) -> None:
    """fn(*batch) on the executor for every batch; take(k, result) as each comes back, in order.

    Progress counts the tasks (sizes) of the batches back.  On any
    exception, KeyboardInterrupt included, the batches not yet started are
    cancelled and the exception goes on.
    """
    futures = [executor.submit(fn, *batch) for batch in batches]
    try:
        done, total = 0, int(sum(sizes))
        for k, future in enumerate(futures):
            take(k, future.result())
            done += sizes[k]
            if report is not None:
                report(done, total)
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    if not futures and report is not None:
        report(0, 0)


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
               reporter: Any) -> tuple[NDArray[np.float64], list[_core.LayerWarning]]:
    """One walk per threshold with the tasks on `executor`; the sums have the local bits.

    With them, the warnings of the walks' plans.
    """
    if len(thresholds) == 0:
        return np.zeros(0), []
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

    batches: list[NDArray[np.intp]] = []
    shipped: Any = None
    if ntasks:
        shipped, per_slot = ship(executor, table, BATCHES_PER_SLOT)
        nbatches = max(1, min(slots * per_slot, ntasks))
        # Every nbatches-th task: a sorted table's large tasks come first
        # in walk order, and so spread over all batches.
        batches = [np.arange(b, ntasks, nbatches) for b in range(nbatches)]

    def take(b: int, result: NDArray[np.float64]) -> None:
        results[batches[b]] = result

    run_batches(executor, run_batch,
                [(shipped, thresholds, walks[k], levels[k], valueprods[k], weightprods[k])
                 for k in batches],
                [len(k) for k in batches], take, report)

    sums = np.empty(len(plans))
    first = 0
    for w, plan in enumerate(plans):
        n = len(parts[w][0])
        sums[w] = plan.fold(np.ascontiguousarray(results[first:first + n]))
        first += n
    return sums, [warning for plan in plans for warning in plan.warnings()]


class _ListSlot:
    """One lower list, built by the first batch that needs it while the others wait."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.list: Optional[_core.LowerList] = None


# Lists of a worker process.  A table that a Dask worker holds (scattered
# once) keeps its lists with it, for as long as it lives; tables that come
# with each batch are new objects each time and find their lists by the
# fingerprint the caller made.  _slots_lock guards both maps, never a build.
_slots_lock = threading.Lock()
_lists_of_table: "weakref.WeakKeyDictionary[_core.Table, dict[ListParams, _ListSlot]]" = (
    weakref.WeakKeyDictionary())
_recent_lists: "collections.OrderedDict[tuple[str, ListParams], _ListSlot]" = collections.OrderedDict()


def _list_slot(table: _core.Table, fingerprint: Optional[str], params: ListParams) -> _ListSlot:
    with _slots_lock:
        if fingerprint is None:
            return _lists_of_table.setdefault(table, {}).setdefault(params, _ListSlot())
        key = (fingerprint, params)
        slot = _recent_lists.pop(key, None) or _ListSlot()
        _recent_lists[key] = slot
        while len(_recent_lists) > RECENT_LISTS:
            _recent_lists.popitem(last=False)
        return slot


def lower_list(table: _core.Table, fingerprint: Optional[str], params: ListParams, threads: int,
               memory_limit: int) -> _core.LowerList:
    """The worker process's list of parameters `params` for `table`, built on the first call only.

    Batches that run at once in one process (Dask's worker threads, a
    thread pool) wait for the one that builds it; the build releases the
    GIL and runs on `threads` threads, as many as the process runs batches.
    """
    slot = _list_slot(table, fingerprint, params)
    with slot.lock:
        if slot.list is None:
            slot.list = _core.LowerList.build(table, params, threads, memory_limit)
        return slot.list


def run_meet_batch(table: _core.Table, fingerprint: Optional[str], params: ListParams,
                   build_threads: Optional[int], memory_limit: int, threshold: float,
                   levels: NDArray[np.int32], valueprods: NDArray[np.float64],
                   weightprods: NDArray[np.float64]) -> bytes:
    """On a worker: meet tasks of one threshold against their list; their exact sum's image.

    build_threads None stands for the threads of the Dask worker that runs
    the batch.
    """
    if build_threads is None:
        from distributed import get_worker

        worker = get_worker()
        state = getattr(worker, "state", None)  # newer Dask keeps the count there
        build_threads = state.nthreads if state is not None else worker.nthreads
    found = lower_list(table, fingerprint, params, build_threads, memory_limit)
    return _core.run_meet_tasks(table, found, threshold, levels, valueprods, weightprods, 1)


def fingerprint_of(table: _core.Table) -> str:
    """A digest of the table's arrays, by which worker processes find the lists they built for it."""
    digest = hashlib.blake2b(digest_size=20)
    arrays: tuple[np.ndarray, ...] = (table.counts, table.values, table.weights, table.bounds)
    for array in arrays:
        digest.update(len(array).to_bytes(8, "little"))
        digest.update(array.tobytes())
    return digest.hexdigest()


def meet_on(executor: Any, table: _core.Table, thresholds: NDArray[np.float64], memory_limit: int,
            reporter: Any) -> tuple[NDArray[np.float64], list[_core.LayerWarning]]:
    """Meet in the middle per threshold with the tasks on `executor`; the sums have the local bits.

    With them, the warnings of the meet's plan.
    """
    if len(thresholds) == 0:
        return np.zeros(0), []
    slots = worker_slots(executor)
    plan = _core.MeetPlan(table, thresholds, slots, memory_limit)
    list_params = plan.lists()
    which, lists, levels, valueprods, weightprods = plan.tasks()
    report = getattr(reporter, "report", reporter)

    batches: list[NDArray[np.intp]] = []
    shipped: Any = None
    fingerprint: Optional[str] = None
    build_threads: Optional[int] = None
    if len(levels):
        shipped, per_slot = ship(executor, table, BATCHES_PER_SLOT)
        if shipped is table:
            # A list is built in each process that runs batches, on as many
            # threads as the process runs batches at once: a thread pool's
            # in this process, one in each process of anything else.
            fingerprint = fingerprint_of(table)
            build_threads = slots if isinstance(executor, ThreadPoolExecutor) else 1
        # The tasks come threshold by threshold, each threshold's in walk
        # order, large ones first: dealt round-robin into batches of one
        # threshold each, they spread.
        starts = np.flatnonzero(np.diff(which, prepend=-1))
        for start, end in zip(starts, np.append(starts[1:], len(which))):
            nbatches = min(slots * per_slot, end - start)
            batches += [np.arange(start + b, end, nbatches) for b in range(nbatches)]

    sums = [_core.ExactSum() for _ in thresholds]

    def take(b: int, image: bytes) -> None:
        sums[which[batches[b][0]]].add(_core.ExactSum.from_bytes(image))

    run_batches(executor, run_meet_batch,
                [(shipped, fingerprint, list_params[lists[k[0]]], build_threads, memory_limit,
                  float(thresholds[which[k[0]]]), levels[k], valueprods[k], weightprods[k])
                 for k in batches],
                [len(k) for k in batches], take, report)
    return np.array([plan.fold(k, s) for k, s in enumerate(sums)]), plan.warnings()
