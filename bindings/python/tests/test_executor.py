"""Walks on executors: concurrent.futures pools and a Dask cluster, with the bits of a local walk."""
import concurrent.futures
import math
import re
import time

import numpy as np
import pytest

import tarvolo
from helpers import (KillsItsWorkerOnABatch, Recording, all_pass_table, bodies, check_a_lost_worker_costs_time_not_bits,
                     one_worker_cluster, same_bits, sum_with_a_worker_killed)
from tarvolo import _core


def random_table(seed, nlevels=4, items=25):
    rng = np.random.default_rng(seed)
    return tarvolo.LevelTable([rng.random(items) * 4 for _ in range(nlevels)],
                              [rng.standard_normal(items) for _ in range(nlevels)])


THRESHOLDS = [0.0, 1e-3, 0.5, 2.0, 30.0, float("nan"), float("inf"), -1.0]


def planned_batches(table, thresholds, slots, table_in_every_batch):
    """The walk's batches, (bytes, tasks) each, that the layer plans for `slots` workers."""
    return _core.Plan(table._core, np.array(thresholds, dtype=np.float64), None, _core.Method.walk,
                      _core.Tail.upper, _core.Comparison.single, 0, slots, 1, table_in_every_batch).batches()


@pytest.mark.parametrize("seed", [1, 2])
def test_thread_and_process_pools_give_the_local_bits(seed, process_pool):
    table = random_table(seed)
    local = table.prodsum(THRESHOLDS, method="walk", comparison="single")
    with concurrent.futures.ThreadPoolExecutor(3) as threads:
        assert same_bits(table.prodsum(THRESHOLDS, executor=threads, method="walk", comparison="single"), local)
    assert same_bits(table.prodsum(THRESHOLDS, executor=process_pool, method="walk", comparison="single"), local)
    assert table.prodsum([], executor=process_pool, method="walk", comparison="single").shape == (0,)
    for t, expected in zip(THRESHOLDS, local):
        result = table.prodsum(t, executor=process_pool, method="walk", comparison="single")
        assert type(result) is float and same_bits(result, expected)


@pytest.mark.parametrize("method", ["walk", "meet"])
def test_a_nan_threshold_sums_to_nan_on_every_route(method, process_pool):
    # No combination of a built table passes NaN; 0 would read as a sum over
    # combinations that failed.
    table = random_table(9)
    thresholds = [0.5, math.nan, 2.0]
    local = table.prodsum(thresholds, method=method, comparison="single")
    assert math.isnan(local[1]) and not np.isnan(local[[0, 2]]).any()
    with concurrent.futures.ThreadPoolExecutor(2) as threads:
        for executor in (None, threads, process_pool):
            assert math.isnan(table.prodsum(math.nan, method=method, executor=executor, comparison="single"))
            assert same_bits(table.prodsum(thresholds, method=method, executor=executor, comparison="single"), local)


def test_the_raw_routines_sum_a_nan_threshold_to_zero():
    table = random_table(9)
    arrays = (table.values, table.weights, table.counts)
    assert same_bits(tarvolo.prodrecfunction(math.nan, *arrays, table.bounds), 0.0)
    assert same_bits(tarvolo.recfun(0, 1.0, 1.0, math.nan, *arrays, table.offsets, table.bounds), 0.0)


def test_a_plain_executor_gets_the_table_with_each_of_a_batch_per_worker():
    # 40**5 leaves, all passing: a walk the layer deals into a batch for each of three workers.
    table = all_pass_table(5, 40, seed=3)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        recording = Recording(pool)
        assert same_bits(table.prodsum(0.0, executor=recording, method="walk", comparison="single"), table.prodsum(0.0, method="walk", comparison="single"))
    # No more batches, and so copies of the table, than workers.
    assert 1 < len(recording.submitted) <= 3
    assert all(isinstance(args[0], type(table._core)) for args in recording.submitted)
    # The layer's batches for three workers, each sent once, with more tasks than batches.
    batches = planned_batches(table, [0.0], 3, table_in_every_batch=True)
    assert bodies(args[1] for args in recording.submitted) == bodies(batch for batch, _ in batches)
    assert sum(tasks for _, tasks in batches) > len(batches)


@pytest.mark.dask
def test_dask_gives_the_local_bits(dask_client):
    for seed in [4, 5]:
        table = random_table(seed)
        assert same_bits(table.prodsum(THRESHOLDS, executor=dask_client, method="walk", comparison="single"), table.prodsum(THRESHOLDS, method="walk", comparison="single"))
    table = random_table(6, nlevels=2, items=3)
    assert same_bits(table.prodsum(0.5, executor=dask_client, method="walk", comparison="single"), table.prodsum(0.5, method="walk", comparison="single"))


@pytest.mark.dask
def test_dask_gets_the_table_once_per_worker_and_tasks_in_batches(dask_client):
    # Two walks of 40**5 leaves: big enough for the layer to deal them into batches for both workers.
    table = all_pass_table(5, 40, seed=7)
    recording = Recording(dask_client)
    assert same_bits(table.prodsum([0.0, 1e-3], executor=recording, method="walk", comparison="single"), table.prodsum([0.0, 1e-3], method="walk", comparison="single"))
    # The table went out once, to every worker; the batches name it.
    assert len(recording.scattered) == 1
    data, options = recording.scattered[0]
    assert data is table._core and options.get("broadcast") is True
    from distributed import Future

    assert all(isinstance(args[0], Future) for args in recording.submitted)
    assert len({args[0].key for args in recording.submitted}) == 1
    # The layer's batches for the cluster's two worker threads, each sent once: several for
    # every worker, with more tasks than batches.
    batches = planned_batches(table, [0.0, 1e-3], 2, table_in_every_batch=False)
    assert bodies(args[1] for args in recording.submitted) == bodies(batch for batch, _ in batches)
    assert sum(tasks for _, tasks in batches) > len(batches) > 2


@pytest.mark.dask
def test_dask_progress_bar(dask_client, capsys):
    table = random_table(8)
    assert same_bits(table.prodsum(0.01, executor=dask_client, progress=True, method="walk", comparison="single"), table.prodsum(0.01, method="walk", comparison="single"))
    err = capsys.readouterr().err
    assert "prodsum" in err and "100%" in err


@pytest.mark.dask
def test_a_lost_worker_costs_time_not_bits(dask_client):
    # About 8 s of work for one core: each of the two workers is busy for
    # seconds when one of them is killed.
    check_a_lost_worker_costs_time_not_bits(dask_client, all_pass_table(6, 60, seed=12), 0.0, method="walk",
                                            comparison="single")


# The only worker of a cluster killed while it runs a batch of a sum of
# some seconds on one core: a nanny restarts it, and the lost batches run
# again on the new worker, the table scattered to it again; or nothing
# restarts it, and the sum stops at once with an error naming a lost
# batch and why.  Dask alone cancelled the batches then, and a fetch of a
# result from the dead worker took 76 s and more to say so.
LOST_ONLY_WORKER = re.compile(
    r"batch [0-9]+ of [0-9]+ of the sum \(Dask key run_batch-[0-9a-f]+\) was lost: worker "
    r"tcp://127\.0\.0\.1:[0-9]+ left the cluster while the batch was out \(its process killed, say, or "
    r"its machine gone\), and no worker is left to run it again \(a worker without a nanny is not "
    r"restarted\)")


@pytest.mark.dask
@pytest.mark.parametrize("nanny", [True, False])
def test_the_only_worker_lost(nanny):
    table = all_pass_table(6, 50, seed=13)
    options = dict(method="walk", tail="upper", comparison="single")
    with one_worker_cluster(nanny) as (client, victim, pid):
        outcome, killed_mid_sum, seconds = sum_with_a_worker_killed(client, victim, pid, table, 0.0, **options)
        assert killed_mid_sum
        if nanny:
            assert "error" not in outcome, outcome.get("error")
            assert same_bits(outcome["sum"], table.prodsum(0.0, **options))
            assert victim not in client.scheduler_info()["workers"]
        else:
            error = outcome.get("error")
            assert isinstance(error, tarvolo.BatchLostError) and isinstance(error, RuntimeError), error
            assert LOST_ONLY_WORKER.fullmatch(str(error)), str(error)
            # Soon, not after Dask's fetch retries (a generous limit, which only catches those).
            assert seconds < 30


@pytest.mark.dask
def test_a_batch_lost_on_every_run_stops_the_sum():
    # Every worker dies as it starts a batch, and its nanny starts another:
    # each batch is run three times, the table scattered anew each time,
    # and then the sum stops, naming a batch.
    table = all_pass_table(4, 40, seed=14)
    with one_worker_cluster(nanny=True) as (client, _, _):
        client.register_worker_plugin(KillsItsWorkerOnABatch(), name="kills-its-worker")
        started = time.monotonic()
        with pytest.raises(tarvolo.BatchLostError) as lost:
            table.prodsum(0.0, executor=client, method="walk", tail="upper", comparison="single")
        assert time.monotonic() - started < 120
    # The last run's key, which Dask made unique.
    assert re.fullmatch(r"batch [0-9]+ of [0-9]+ of the sum \(Dask key run_batch-[0-9a-f-]+\) was lost: worker "
                        r"tcp://127\.0\.0\.1:[0-9]+ left the cluster while the batch was out \(its process "
                        r"killed, say, or its machine gone\); it was run 3 times, each time lost, and is not "
                        r"sent again", str(lost.value)), str(lost.value)
