"""method='meet' on executors: pools and a Dask cluster give the local bits, each list built once per worker."""
import concurrent.futures
import pickle
import time

import pytest

import tarvolo
from helpers import (Recording, all_pass_table, check_a_lost_worker_costs_time_not_bits,
                     check_reports_count_up_to_the_total, same_bits, skewed_levels,
                     sums_beyond_binary32, sums_under_memory_limits)
from tarvolo import _core

THRESHOLDS = [0.0, 1e-4, 1e-3, 0.01, 0.2, 30.0, float("nan"), float("inf"), -1.0]


def skewed_table(seed):
    return tarvolo.LevelTable(*skewed_levels(8, 12, seed))


@sums_under_memory_limits
@pytest.mark.parametrize("seed", [1, 2])
def test_thread_and_process_pools_give_the_local_bits(seed, process_pool):
    table = skewed_table(seed)
    local = table.prodsum(THRESHOLDS, method="meet")
    with concurrent.futures.ThreadPoolExecutor(3) as threads:
        assert same_bits(table.prodsum(THRESHOLDS, method="meet", executor=threads), local)
    assert same_bits(table.prodsum(THRESHOLDS, method="meet", executor=process_pool), local)
    assert table.prodsum([], method="meet", executor=process_pool).shape == (0,)
    for t, expected in zip(THRESHOLDS[:4], local):
        result = table.prodsum(t, method="meet", executor=process_pool)
        assert type(result) is float and same_bits(result, expected)
    # Lists that do not fit the memory limit: more levels walked, the same bits.
    assert same_bits(table.prodsum(THRESHOLDS, method="meet", memory_limit=1, executor=process_pool),
                     table.prodsum(THRESHOLDS, method="meet", memory_limit=1))


class CountedBuilds:
    """LowerList.build, counting its calls and slow enough for the batches that need the
    list to ask for it while it is being built."""

    def __init__(self, build):
        self.build, self.list_params = build, []

    def __call__(self, table, params, threads, memory_limit):
        self.list_params.append(params)
        time.sleep(0.2)
        return self.build(table, params, threads, memory_limit)


def test_a_thread_pool_builds_each_list_once_for_batches_that_run_at_once(monkeypatch):
    table = skewed_table(3)
    thresholds = [1e-3, 1e-2, 0.0]
    local = table.prodsum(thresholds, method="meet")
    builds = CountedBuilds(_core.LowerList.build)
    monkeypatch.setattr(_core.LowerList, "build", staticmethod(builds))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        recording = Recording(pool)
        assert same_bits(table.prodsum(thresholds, method="meet", executor=recording), local)
        # Batches of one threshold each, several per threshold, each with the table.
        batches = [(args[5], len(args[6])) for args in recording.submitted]
        assert sorted({t for t, _ in batches}) == sorted(thresholds)
        assert len(batches) > len(thresholds)
        assert all(args[0] is table._core for args in recording.submitted)
        assert builds.list_params and len(builds.list_params) == len(set(builds.list_params))
        # The same table again, and a copy of it: the lists are found by its arrays.
        built = len(builds.list_params)
        copy = pickle.loads(pickle.dumps(table))
        assert same_bits(copy.prodsum(thresholds, method="meet", executor=pool), local)
        assert len(builds.list_params) == built


# Run on the Dask workers, each in its own process.
def count_list_builds():
    from tarvolo import _core

    _core.LowerList.build = staticmethod(CountedBuilds(_core.LowerList.build))


def list_builds():
    from tarvolo import _core

    builds = _core.LowerList.build
    _core.LowerList.build = staticmethod(builds.build)
    return builds.list_params


def test_dask_gives_the_local_bits_and_builds_each_list_once_per_worker(dask_client):
    table = skewed_table(4)
    local = table.prodsum(THRESHOLDS, method="meet")
    recording = Recording(dask_client)
    calls = []
    dask_client.run(count_list_builds)
    try:
        sums = table.prodsum(THRESHOLDS, method="meet", executor=recording,
                             progress=lambda done, total: calls.append((done, total)))
    finally:
        built = dask_client.run(list_builds)
    assert same_bits(sums, local)
    # The table went out once, to every worker; the batches name it.
    assert len(recording.scattered) == 1
    data, options = recording.scattered[0]
    assert data is table._core and options.get("broadcast") is True
    assert len({args[0].key for args in recording.submitted}) == 1
    assert len(recording.submitted) > len(dask_client.scheduler_info()["workers"])
    # A worker builds a list once, whatever the number of its batches.
    assert all(len(list_params) == len(set(list_params)) for list_params in built.values()), built
    assert sum(len(list_params) for list_params in built.values()) > 0
    # Progress as batches come back, up to every task.
    assert len(calls) == len(recording.submitted)
    check_reports_count_up_to_the_total(calls)
    assert same_bits(table.prodsum(0.01, method="meet", executor=dask_client),
                     table.prodsum(0.01, method="meet"))


@sums_beyond_binary32
@sums_under_memory_limits
def test_a_worker_lost_mid_meet_costs_time_not_bits(dask_client):
    # Nearly every combination passes 1e-40 (not through the shortcut for
    # thresholds that pass everything): within 256 MB each worker builds a
    # list of 22**5 lower combinations and walks its share of 22**6 upper
    # paths, seconds of work, when one of them is killed.
    check_a_lost_worker_costs_time_not_bits(dask_client, all_pass_table(11, 22, seed=13), 1e-40,
                                            method="meet", memory_limit=256 << 20)
