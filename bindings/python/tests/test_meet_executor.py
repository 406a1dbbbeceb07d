"""method='meet' on executors: pools and a Dask cluster give the local bits, each process keeping a Worker per table."""
import concurrent.futures
import pickle

import numpy as np
import pytest

import tarvolo
from helpers import (Recording, all_pass_table, bodies, check_a_lost_worker_costs_time_not_bits,
                     check_reports_count_up_to_the_total, same_bits, skewed_levels,
                     sums_beyond_binary32, sums_under_memory_limits)
from tarvolo import _core, _distributed

THRESHOLDS = [0.0, 1e-4, 1e-3, 0.01, 0.2, 30.0, float("nan"), float("inf"), -1.0]


def skewed_table(seed):
    return tarvolo.LevelTable(*skewed_levels(8, 12, seed))


@sums_under_memory_limits
@pytest.mark.parametrize("seed", [1, 2])
def test_thread_and_process_pools_give_the_local_bits(seed, process_pool):
    table = skewed_table(seed)
    local = table.prodsum(THRESHOLDS, method="meet", comparison="single")
    with concurrent.futures.ThreadPoolExecutor(3) as threads:
        assert same_bits(table.prodsum(THRESHOLDS, method="meet", executor=threads, comparison="single"), local)
    assert same_bits(table.prodsum(THRESHOLDS, method="meet", executor=process_pool, comparison="single"), local)
    assert table.prodsum([], method="meet", executor=process_pool, comparison="single").shape == (0,)
    for t, expected in zip(THRESHOLDS[:4], local):
        result = table.prodsum(t, method="meet", executor=process_pool, comparison="single")
        assert type(result) is float and same_bits(result, expected)
    # Lists that do not fit the memory limit: more levels walked, the same bits.
    assert same_bits(table.prodsum(THRESHOLDS, method="meet", memory_limit=1, executor=process_pool, comparison="single"),
                     table.prodsum(THRESHOLDS, method="meet", memory_limit=1, comparison="single"))


def planned_batches(table, thresholds, slots, table_in_every_batch):
    """The meet's batches, (bytes, tasks) each, that the layer plans for `slots` workers."""
    return _core.Plan(table._core, np.array(thresholds, dtype=np.float64), None, _core.Method.meet,
                      _core.Tail.upper, _core.Comparison.single, 0, slots, 1, table_in_every_batch).batches()


def test_a_thread_pool_runs_the_layers_batches_on_one_worker_per_table():
    table = skewed_table(3)
    thresholds = [1e-3, 1e-2, 0.0]
    local = table.prodsum(thresholds, method="meet", comparison="single")
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        recording = Recording(pool)
        assert same_bits(table.prodsum(thresholds, method="meet", executor=recording, comparison="single"), local)
        # The layer's batches for four workers, each with the table.
        batches = planned_batches(table, thresholds, 4, table_in_every_batch=True)
        assert bodies(args[1] for args in recording.submitted) == bodies(batch for batch, _ in batches)
        assert len(batches) > len(thresholds)
        assert all(args[0] is table._core for args in recording.submitted)
        # This process keeps one Worker for the table, with the lists its batches built; the
        # same table again, and a copy of it, find it by the table's digest.
        worker = _distributed.worker_for(table._core)
        copy = pickle.loads(pickle.dumps(table))
        assert same_bits(copy.prodsum(thresholds, method="meet", executor=pool, comparison="single"), local)
        assert _core.Worker.kept_digests()[0] == table._core.digest
        assert _distributed.worker_for(copy._core) is worker


def test_a_process_keeps_workers_for_the_last_few_tables():
    tables = [skewed_table(seed) for seed in range(10, 14)]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for table in tables:
            table.prodsum(0.01, method="meet", executor=pool, comparison="single")
        kept = _core.Worker.kept_digests()
        assert kept == [t._core.digest for t in reversed(tables[1:])]
        # Used again, a table's Worker is the most recent.
        tables[1].prodsum(0.01, method="meet", executor=pool, comparison="single")
        assert _core.Worker.kept_digests()[0] == tables[1]._core.digest


def test_threads_with_an_executor_are_those_of_each_batch_on_its_worker():
    table = skewed_table(3)
    thresholds = [1e-3, 1e-2, 0.0]
    local = table.prodsum(thresholds, method="meet", comparison="single")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for threads, each in [(None, 1), (1, 1), (3, 3)]:
            recording = Recording(pool)
            assert same_bits(table.prodsum(thresholds, method="meet", executor=recording, threads=threads,
                                           comparison="single"), local)
            assert recording.submitted and {args[2] for args in recording.submitted} == {each}


# Run on the Dask workers, each in its own process.
def workers_held():
    from tarvolo import _core

    return _core.Worker.kept_digests()


@pytest.mark.dask
def test_dask_gives_the_local_bits_and_keeps_a_worker_per_table_across_calls(dask_client):
    table = skewed_table(4)
    local = table.prodsum(THRESHOLDS, method="meet", comparison="single")
    recording = Recording(dask_client)
    calls = []
    sums = table.prodsum(THRESHOLDS, method="meet", executor=recording,
                         progress=lambda done, total: calls.append((done, total)), comparison="single")
    assert same_bits(sums, local)
    # The table went out once, to every worker; the batches name it.
    assert len(recording.scattered) == 1
    data, options = recording.scattered[0]
    assert data is table._core and options.get("broadcast") is True
    assert len({args[0].key for args in recording.submitted}) == 1
    assert len(recording.submitted) > len(dask_client.scheduler_info()["workers"])
    # Progress as batches come back, up to every task (and, were the plan long, (0, 0) while it
    # is made).
    assert len([call for call in calls if call[1] > 0]) == len(recording.submitted)
    check_reports_count_up_to_the_total(calls)
    # Each worker that ran batches keeps its Worker of the table, and with it the lists they
    # built, for the next calls: the same Worker serves them.
    held = [address for address, digests in dask_client.run(workers_held).items() if table._core.digest in digests]
    assert held
    assert same_bits(table.prodsum(0.01, method="meet", executor=dask_client, comparison="single"),
                     table.prodsum(0.01, method="meet", comparison="single"))
    again = dask_client.run(workers_held)
    assert all(again[address][0] == table._core.digest for address in held)


@pytest.mark.dask
@sums_beyond_binary32
@sums_under_memory_limits
def test_a_worker_lost_mid_meet_costs_time_not_bits(dask_client):
    # Nearly every combination passes 1e-40 (not through the shortcut for
    # thresholds that pass everything): within 256 MB each worker builds a
    # list of 22**5 lower combinations and walks its share of 22**6 upper
    # paths, seconds of work, when one of them is killed.
    check_a_lost_worker_costs_time_not_bits(dask_client, all_pass_table(11, 22, seed=13), 1e-40,
                                            method="meet", comparison="single", memory_limit=256 << 20)
