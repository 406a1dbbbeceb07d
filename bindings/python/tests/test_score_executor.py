"""Score tables on executors: concurrent.futures pools and a Dask cluster, with the bits of prodsum without one."""
import concurrent.futures
import math
import pickle
import warnings

import numpy as np
import pytest

import tarvolo
from helpers import Recording, check_reports_count_up_to_the_total, same_bits
from tarvolo import _core


def poisson_binomial(n, seed):
    """n trials of random probabilities: sums on a lattice, tails far below binary64 in logarithms."""
    p = np.random.default_rng(seed).random(n)
    return tarvolo.ScoreTable([[0, 1]] * n, [[1 - q, q] for q in p])


def scattered(n, seed):
    """n levels of three random scores: sums off any lattice, which meet sums."""
    rng = np.random.default_rng(seed)
    return tarvolo.ScoreTable([rng.random(3) for _ in range(n)], [rng.random(3) for _ in range(n)])


THRESHOLDS = [-math.inf, 0.0, 1.5, 2.0, 3.25, 7.0, 30.0, math.nan, math.inf]

# (table, method): merge on a lattice, and off it merge and meet.
CASES = [(poisson_binomial(60, 1), "merge"), (poisson_binomial(60, 1), "auto"), (scattered(12, 2), "merge"),
         (scattered(12, 2), "meet"), (scattered(12, 2), "auto")]


@pytest.mark.parametrize("table, method", CASES)
@pytest.mark.parametrize("tail", ["upper", "lower"])
def test_thread_and_process_pools_give_the_local_bits(table, method, tail, process_pool):
    with concurrent.futures.ThreadPoolExecutor(3) as threads:
        for atol, log in [(0.0, False), (0.0, True), (0.5, False)]:
            options = dict(method=method, tail=tail, atol=atol, log=log)
            local = table.prodsum(THRESHOLDS, **options)
            for executor in (threads, process_pool):
                assert same_bits(table.prodsum(THRESHOLDS, executor=executor, **options), local), options
            # Each batch on two threads of its worker.
            assert same_bits(table.prodsum(THRESHOLDS, executor=threads, threads=2, **options), local)
    one = table.prodsum(3.25, method=method, tail=tail, executor=process_pool)
    assert type(one) is float and same_bits(one, table.prodsum(3.25, method=method, tail=tail))
    assert table.prodsum([], method=method, tail=tail, executor=process_pool).shape == (0,)


def test_meet_deals_a_batch_of_thresholds_to_each_slot_and_merge_one():
    table = scattered(12, 2)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for method, batches in [("meet", 3), ("merge", 1)]:
            recording = Recording(pool)
            table.prodsum(THRESHOLDS, method=method, tail="upper", executor=recording)
            assert len(recording.submitted) == batches
            # The table travels with each batch to an executor that does not keep it.
            assert all(args[0] is table._core for args in recording.submitted)


def test_pickled_tables_are_rebuilt_and_checked_by_their_digest():
    table = scattered(5, 3)
    back = pickle.loads(pickle.dumps(table))
    assert back._core.digest == table._core.digest and len(table._core.digest) == 64
    assert same_bits(back.prodsum(THRESHOLDS, method="merge", tail="upper"),
                     table.prodsum(THRESHOLDS, method="merge", tail="upper"))
    offsets, scores, weights, digest = table._core.__getstate__()
    changed = weights.copy()
    changed[4] = np.nextafter(changed[4], 2.0)
    core = _core.ScoreTable.__new__(_core.ScoreTable)
    with pytest.raises(ValueError, match="not those of the score table they were sent as"):
        core.__setstate__((offsets, scores, changed, digest))
    with pytest.raises(ValueError, match="not those of the score table they were sent as"):
        core.__setstate__((offsets, scores, weights, "0" * 64))


def plan_of(table, thresholds, method="meet", tail="upper", slots=3):
    return _core.Plan.of_scores(table._core, np.array(thresholds, dtype=np.float64), None,
                                getattr(_core.Method, method), getattr(_core.Tail, tail), 0.0, False, 0, slots, 1,
                                True)


def test_batches_and_results_that_are_not_what_they_claim_are_refused():
    table, other = scattered(8, 4), scattered(8, 5)
    plan = plan_of(table, THRESHOLDS)
    batches = [batch for batch, _ in plan.batches()]
    worker = _core.ScoreWorker(table._core)
    results = [worker.run(batch, 1) for batch in batches]
    assert same_bits(plan.fold(results), table.prodsum(THRESHOLDS, method="meet", tail="upper"))
    flipped = bytearray(batches[1])
    flipped[-1] ^= 0x40
    with pytest.raises(ValueError, match="checksum fails"):
        worker.run(bytes(flipped), 1)
    with pytest.raises(ValueError, match="planned for another table"):
        _core.ScoreWorker(other._core).run(batches[0], 1)
    # A level table's batch on a score table's worker, and the other way.
    level = tarvolo.LevelTable([[2.0, 1.0]], [[1.0, 1.0]])
    level_batch = _core.Plan(level._core, np.array([1.5]), None, _core.Method.merge, _core.Tail.upper,
                             _core.Comparison.exact, 0, 1, 1, True).batches()[0][0]
    with pytest.raises(ValueError, match="planned for another table"):
        worker.run(level_batch, 1)
    with pytest.raises(ValueError, match="planned for another table"):
        _core.Worker(level._core).run(batches[0], 1)
    corrupt = list(results)
    corrupt[2] = bytes(bytearray(corrupt[2][:-1]) + bytes([corrupt[2][-1] ^ 1]))
    with pytest.raises(ValueError, match="checksum fails"):
        plan.fold(corrupt)
    with pytest.raises(ValueError, match="another plan"):
        plan_of(table, THRESHOLDS).fold(results)


def test_sums_beyond_doubles_warn_as_without_an_executor():
    table = tarvolo.ScoreTable([[0, 1]] * 3, [[1e300, 1e300]] * 3)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for executor in (None, pool):
            with pytest.warns(tarvolo.PrecisionWarning, match="2 of 2 sums lie beyond binary64's largest"):
                sums = table.prodsum([0, 3], method="meet", tail="upper", executor=executor)
            assert np.isinf(sums).all()
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                table.prodsum([0, 3], method="meet", tail="upper", log=True, executor=executor)


def test_progress_counts_thresholds_back():
    table = scattered(10, 6)
    calls = []
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        table.prodsum(THRESHOLDS, method="meet", tail="lower", executor=pool,
                      progress=lambda done, total: calls.append((done, total)))
    check_reports_count_up_to_the_total(calls)
    assert calls[-1] == (len(THRESHOLDS), len(THRESHOLDS))


def test_an_executor_without_submit_is_refused():
    with pytest.raises(TypeError, match="executor: must have submit"):
        scattered(3, 1).prodsum(1.0, method="meet", tail="upper", executor=object())


@pytest.mark.dask
def test_dask_gives_the_local_bits_with_the_table_scattered_once(dask_client):
    for table, method in CASES:
        for tail in ("upper", "lower"):
            for atol, log in [(0.0, False), (0.0, True), (0.5, False)]:
                options = dict(method=method, tail=tail, atol=atol, log=log)
                recording = Recording(dask_client)
                assert same_bits(table.prodsum(THRESHOLDS, executor=recording, **options),
                                 table.prodsum(THRESHOLDS, **options)), options
                assert len(recording.scattered) == 1
                data, scatter_options = recording.scattered[0]
                assert data is table._core and scatter_options.get("broadcast") is True
    # Meet: a batch of thresholds for each of the cluster's two worker threads.
    recording = Recording(dask_client)
    scattered(12, 2).prodsum(THRESHOLDS, method="meet", tail="upper", executor=recording)
    assert len(recording.submitted) == 2
