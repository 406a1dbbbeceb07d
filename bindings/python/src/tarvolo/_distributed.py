"""Sums on an executor: the layer's plan of batches submitted to workers, their results folded here."""
from __future__ import annotations

import asyncio
import concurrent.futures
import os
import threading
from typing import Any, Callable, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from . import _core

# The most memory, in bytes, that a batch's meet list or merge states may
# take in this process, whatever the batch asks for; 0 as local calls take
# 0 (the default list size where the machine holds it).  Set it in each
# worker process (with Dask, client.run) before the batches come.
worker_memory_limit = 0

# A batch lost on a Dask cluster with the workers that held it or its
# table is submitted again, the table scattered again where it went too,
# up to this many runs in all.  (Where the table survives on another
# worker, Dask itself runs a batch again whose worker died, up to its
# allowed-failures, and then gives up with KilledWorker.)
BATCH_RUNS = 3
# How long the first fetch of a batch's result from its worker may take
# before the batch's state is looked at again, doubled at each try: a
# worker that died holding a result leaves Dask's fetch retrying for a
# minute and more, while the batch's state shows the loss at once.
FIRST_FETCH_SECONDS = 1.0
# How long the caller waits for a worker to take the place of a lost one
# that a nanny restarts, where no worker is left; one without a nanny is
# not waited for.
REPLACEMENT_SECONDS = 60.0
# How long the caller waits at most between looks at the batches' states.
LOOK_SECONDS = 1.0

# The errors that a timeout of Dask's raises, as Python versions name them.
_TIMEOUTS = (TimeoutError, asyncio.TimeoutError, concurrent.futures.TimeoutError)


class BatchLostError(RuntimeError):
    """A batch of a sum on a Dask cluster was lost with its workers and could not be run again.

    The message names the batch (its number among the sum's batches and
    its Dask key) and why it was lost; the sum is not given, never a
    partial one.
    """


def worker_for(table: _core.Table) -> _core.Worker:
    """This process's Worker of the table within its memory limit, as the layer keeps it.

    One per table, however often the table arrives, with what its batches
    built (meet's lower lists), for the last few tables used: the layer's
    Worker.kept, which R's cluster workers use too.
    """
    return _core.Worker.kept(table, worker_memory_limit)


def run_batch(table: _core.Table, batch: bytes, threads: int) -> bytes:
    """On a worker: a batch's result on `threads` threads, with the GIL released.

    Each executor slot runs one batch at a time; batches that run at once
    in one process (Dask's worker threads, a thread pool) share the
    process's Worker, and a list that several need is built once while the
    others wait.
    """
    return worker_for(table).run(batch, threads)


def run_score_batch(table: _core.ScoreTable, batch: bytes, threads: int) -> bytes:
    """On a worker: a score table's batch's result, as run_batch gives a level table's.

    A score table's worker keeps nothing between batches, so one is made
    for each, within this process's worker_memory_limit.
    """
    return _core.ScoreWorker(table, worker_memory_limit).run(batch, threads)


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


class _DaskSum:
    """The batches of one sum on a Dask client: submitted, their results taken as they come, lost ones run again."""

    def __init__(self, client: Any, table: Any, batches: Sequence[bytes], threads: int,
                 run: Callable[[Any, bytes, int], bytes]) -> None:
        self.client, self.table, self.batches, self.threads, self.run = client, table, batches, threads, run
        # Every worker seen during the sum, by address, with its nanny's
        # address (None for a worker that nothing restarts), and those
        # there when last looked at.
        self.seen: dict[str, Optional[str]] = {}
        self.present: set[str] = set()
        self.workers_now()
        self.shipped = client.scatter(table, broadcast=True, hash=False)
        self.changed = threading.Event()
        self.futures = {b: self.submit(b) for b in range(len(batches))}
        self.runs = [1] * len(batches)
        self.fetch_seconds = [FIRST_FETCH_SECONDS] * len(batches)

    def workers_now(self) -> list[str]:
        workers = self.client.scheduler_info().get("workers", {})
        for address, info in workers.items():
            self.seen[address] = info.get("nanny") if isinstance(info, dict) else None
        self.present = set(workers)
        return list(workers)

    def submit(self, b: int, **options: Any) -> Any:
        future = self.client.submit(self.run, self.shipped, self.batches[b], self.threads, **options)
        future.add_done_callback(lambda _: self.changed.set())
        return future

    def lost(self, b: int, cause: str) -> BatchLostError:
        return BatchLostError(f"batch {b + 1} of {len(self.batches)} of the sum (Dask key "
                              f"{self.futures[b].key}) was lost: {cause}")

    def run_again(self, b: int) -> None:
        """Submits lost batch b again, once there is a worker and the table is on the cluster."""
        before = self.present
        now = self.workers_now()
        gone = sorted(before - set(now))
        left = (f"worker {', '.join(gone)} left the cluster while the batch was out (its process "
                f"killed, say, or its machine gone)" if gone else "it was cancelled on the cluster")
        if self.runs[b] >= BATCH_RUNS:
            raise self.lost(b, f"{left}; it was run {self.runs[b]} times, each time lost, and is not "
                               f"sent again")
        if not now:
            if not any(self.seen.get(address) for address in gone):
                raise self.lost(b, f"{left}, and no worker is left to run it again (a worker without "
                                   f"a nanny is not restarted)")
            try:
                self.client.wait_for_workers(1, timeout=REPLACEMENT_SECONDS)
            except _TIMEOUTS:
                raise self.lost(b, f"{left}, and no worker took its place within "
                                   f"{REPLACEMENT_SECONDS:g} s") from None
            self.workers_now()
        if self.shipped.status != "finished":
            self.shipped = self.client.scatter(self.table, broadcast=True, hash=False)
        self.futures[b] = self.submit(b, pure=False)
        self.runs[b] += 1

    def take(self, b: int) -> tuple[bool, Any]:
        """(True, result) of batch b where it is back; (False, None) while it runs or is run again."""
        future = self.futures[b]
        if future.status == "pending":
            return False, None
        if future.status == "finished":
            try:
                return True, future.result(timeout=self.fetch_seconds[b])
            except _TIMEOUTS:
                # Fetched again, should the result still be there.
                self.fetch_seconds[b] *= 2
                self.changed.set()
                return False, None
            except concurrent.futures.CancelledError:
                pass
        elif future.status == "error":
            import distributed

            error = future.exception()
            if isinstance(error, distributed.KilledWorker):
                raise self.lost(b, f"Dask gave up on it: {error}") from error
            future.result()  # the batch's own error, raised here
        self.run_again(b)
        return False, None

    def results(self, sizes: Sequence[int], report: Optional[Callable[[int, int], Any]]) -> list[Any]:
        """The batches' results, in order, with progress in tasks (sizes) as each comes back.

        On any exception, KeyboardInterrupt included, the batches still out
        are cancelled and the exception goes on.
        """
        results: list[Any] = [None] * len(self.batches)
        done, total = 0, int(sum(sizes))
        try:
            while self.futures:
                self.changed.wait(LOOK_SECONDS)
                self.changed.clear()
                for b in sorted(self.futures):
                    back, result = self.take(b)
                    if back:
                        # Its future goes, and with it the result on its worker.
                        results[b] = result
                        del self.futures[b]
                        done += sizes[b]
                        if report is not None:
                            report(done, total)
        except BaseException:
            # In one call: Dask takes a second over each.
            out = [future for future in self.futures.values() if future.status != "cancelled"]
            if out:
                self.client.cancel(out)
            raise
        return results


def sums_on(executor: Any, table: _core.Table, thresholds: NDArray[np.float64], method: _core.Method,
            tail: _core.Tail, comparison: _core.Comparison, memory_limit: int,
            report: Optional[Callable[[int, int], Any]], threads: int
            ) -> tuple[NDArray[np.float64], list[_core.LayerWarning]]:
    """The sums of prodsum with its batches run on `executor`, and the plan's warnings.

    Each batch runs on `threads` threads of its worker (at least 1); the
    plan deals the batches for the executor's slots of that many threads
    each.

    A Dask client gets the table once per worker (scattered, and each
    batch names it); any other executor gets it with each batch, and the
    plan deals one batch per worker.  On Dask, a batch lost with the
    workers that held it or the table runs again where the cluster has a
    worker left or one that takes a lost one's place; where it cannot,
    BatchLostError names the batch and why.
    """
    if len(thresholds) == 0:
        return np.zeros(0), []
    scatter = getattr(executor, "scatter", None)
    plan = _core.Plan(table, thresholds, report, method, tail, comparison, memory_limit,
                      worker_slots(executor), threads, not callable(scatter))
    return plan.fold(_results_on(executor, table, plan, run_batch, threads, report)), plan.warnings()


def score_sums_on(executor: Any, table: _core.ScoreTable, thresholds: NDArray[np.float64],
                  method: _core.Method, tail: _core.Tail, atol: float, log: bool, memory_limit: int,
                  report: Optional[Callable[[int, int], Any]], threads: int
                  ) -> tuple[NDArray[np.float64], list[_core.LayerWarning]]:
    """The sums of ScoreTable.prodsum with its batches run on `executor`, and the warnings of their fold.

    As sums_on, with the score table's plan: merge is one batch, meet one
    batch for each of the executor's slots (or each threshold, where there
    are fewer). The sums that doubles do not hold are warned of once the
    results are folded, as prodsum warns of them after its work.
    """
    if len(thresholds) == 0:
        return np.zeros(0), []
    scatter = getattr(executor, "scatter", None)
    plan = _core.Plan.of_scores(table, thresholds, report, method, tail, atol, log, memory_limit,
                                worker_slots(executor), threads, not callable(scatter))
    return plan.fold_warned(_results_on(executor, table, plan, run_score_batch, threads, report))


def _results_on(executor: Any, table: Any, plan: _core.Plan, run: Callable[[Any, bytes, int], bytes],
                threads: int, report: Optional[Callable[[int, int], Any]]) -> list[bytes]:
    """The results of the plan's batches, run(table, batch, threads) on the executor, in order.

    On Dask the table is scattered once and lost batches run again
    (_DaskSum); any other executor gets the table with every batch.
    """
    batches = plan.batches()
    sizes = [tasks for _, tasks in batches]
    if batches and callable(getattr(executor, "scatter", None)):
        return _DaskSum(executor, table, [batch for batch, _ in batches], threads, run).results(sizes, report)
    return run_batches(executor, run, [(table, batch, threads) for batch, _ in batches], sizes, report)
