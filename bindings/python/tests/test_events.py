"""Tails and comparisons: meet, merge and auto against brute force in numpy and exact rationals on every route, and the walk's refusals."""
import concurrent.futures
import math
import warnings

import numpy as np
import pytest

import tarvolo
from helpers import (EVENTS, build_or_none, combinations, exact_products, passing, power_of_two_weights,
                     random_levels, same_bits, sums_beyond_binary32, sums_under_memory_limits, thresholds_for)


def brute_force(weight_products, chosen, threshold):
    """The sum over the chosen combinations: exact, their weights being distinct powers of two; the
    threshold itself where it is NaN."""
    if math.isnan(threshold):
        return threshold
    return 0.0 + float(np.sum(weight_products[chosen]))


# The methods that answer every event, and the memory limits each is tried under besides none:
# meet's limit of 1 byte lists nothing, and merge refuses tables under so small a limit.
METHODS = {"meet": (None, 1), "merge": (None, 1 << 20), "auto": (None,)}


@sums_beyond_binary32
@sums_under_memory_limits
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("tail, comparison", EVENTS)
@pytest.mark.parametrize("seed", range(3))
def test_every_method_sums_exactly_the_combinations_of_every_event(seed, tail, comparison, method):
    rng = np.random.default_rng(1000 + seed)
    tables = 0
    for case in range(70):
        values = random_levels(rng, most_levels=6, most_items=5, most_combinations=48)
        weights = power_of_two_weights(values)
        table = build_or_none(values, weights)
        if table is None:
            continue
        tables += 1
        products, weight_products = combinations(values, weights)
        exact = exact_products(values)
        thresholds = thresholds_for(products, rng)
        # Exact products that fall between doubles, and their neighbours.
        for q in rng.choice(exact, size=min(3, len(exact)), replace=False):
            thresholds += [float(q), float(np.nextafter(float(q), np.inf)),
                           float(np.nextafter(float(q), -np.inf))]
        options = dict(method=method, tail=tail, comparison=comparison)
        at_once = table.prodsum(thresholds, threads=1 + case % 3, **options)
        for threshold, together in zip(thresholds, at_once):
            expected = brute_force(weight_products,
                                   passing(products, exact, threshold, tail, comparison), threshold)
            where = f"seed {seed}, case {case}: {values}, {method}, {tail} {comparison} at {threshold!r}"
            assert same_bits(together, expected), f"{where}: {together!r}, not {expected!r}"
            for limit in METHODS[method]:
                alone = table.prodsum(threshold, memory_limit=limit, **options)
                assert same_bits(alone, expected), f"{where}, memory_limit {limit}: {alone!r}"
    assert tables > 55


# A table whose products tie exactly with thresholds, in both tails: the exact comparison
# counts the ties, the single-precision one counts whatever rounds alike.
DICE = ([range(1, 7)] * 3, [[1 / 6] * 6] * 3)


@pytest.mark.parametrize("threshold, tail, comparison, outcomes", [
    (10, "upper", "exact", sum(a * b * c >= 10 for a in range(1, 7) for b in range(1, 7) for c in range(1, 7))),
    (10, "lower", "exact", sum(a * b * c <= 10 for a in range(1, 7) for b in range(1, 7) for c in range(1, 7))),
    (36, "lower", "single", sum(a * b * c <= 36 for a in range(1, 7) for b in range(1, 7) for c in range(1, 7))),
    (0.5, "lower", "exact", 0), (216, "upper", "exact", 1), (216, "lower", "exact", 216),
])
@pytest.mark.parametrize("method", METHODS)
def test_dice_products_at_their_ties(threshold, tail, comparison, outcomes, method):
    got = tarvolo.prodsum(*DICE, threshold, method=method, tail=tail, comparison=comparison)
    assert abs(got - outcomes / 216) <= 1e-15


@pytest.fixture(scope="module")
def pools(process_pool):
    with concurrent.futures.ThreadPoolExecutor(3) as threads:
        yield {"a thread pool": threads, "a process pool": process_pool}


def executor_table(method, seed):
    """For meet, skewed values whose products are nearly all distinct; for merge, which does not
    pay on those, values whose products repeat (2**-a 3**b); auto takes either."""
    rng = np.random.default_rng(seed)
    if method == "meet":
        return tarvolo.LevelTable([np.exp(-6 * rng.random(12) ** 2) for _ in range(8)],
                                  [rng.random(12) - 0.4 for _ in range(8)])
    return tarvolo.LevelTable([[1, 0.75, 0.5, 0.375, 0.25, 0.125]] * 10,
                              [rng.random(6) - 0.4 for _ in range(10)])


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("tail, comparison", EVENTS)
def test_every_event_has_the_local_bits_on_executors(tail, comparison, method, pools):
    table = executor_table(method, 7)
    thresholds = [0.0, 1e-4, 1e-3, 0.01, 0.2, 30.0, math.nan, math.inf, -1.0]
    options = dict(method=method, tail=tail, comparison=comparison)
    local = table.prodsum(thresholds, **options)
    for name, pool in pools.items():
        assert same_bits(table.prodsum(thresholds, executor=pool, **options), local), name
        assert same_bits(tarvolo.prodsum(*_levels(table), 1e-3, executor=pool, **options),
                         table.prodsum(1e-3, **options)), name


def _levels(table):
    """The table's levels, as items to build it from again."""
    cut = table.offsets
    return ([table.values[a:b] for a, b in zip(cut[:-1], cut[1:])],
            [table.weights[a:b] for a, b in zip(cut[:-1], cut[1:])])


@pytest.mark.dask
@pytest.mark.parametrize("method", METHODS)
def test_dask_sums_every_event_with_the_local_bits(dask_client, method):
    table = executor_table(method, 8)
    for tail, comparison in EVENTS:
        options = dict(method=method, tail=tail, comparison=comparison)
        assert same_bits(table.prodsum([1e-3, 0.05], executor=dask_client, **options),
                         table.prodsum([1e-3, 0.05], **options)), (tail, comparison)


TABLE = tarvolo.LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
WALKS = {
    "here": lambda **o: TABLE.prodsum(3, **o),
    "tarvolo.prodsum": lambda **o: tarvolo.prodsum([[3, 2]], [[1, 1]], 3, **o),
    "an array of thresholds": lambda **o: TABLE.prodsum([3, 4], **o),
    "on an executor": lambda **o: on_a_pool(lambda pool: TABLE.prodsum(3, executor=pool, **o)),
}


def on_a_pool(call):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return call(pool)


@pytest.mark.parametrize("route", WALKS.values(), ids=WALKS.keys())
@pytest.mark.parametrize("tail, comparison, named", [
    ("lower", "single", "the lower tail"), ("upper", "exact", "the exact comparison"),
    ("lower", "exact", "the lower tail"),
])
def test_the_walk_refuses_what_it_does_not_answer_naming_the_methods_that_do(route, tail, comparison, named):
    with pytest.raises(ValueError, match=f"^the walk answers the upper tail by the single-precision test only: "
                                         f"{named} is answered by meet in the middle and by merge$"):
        route(method="walk", tail=tail, comparison=comparison)


@pytest.mark.parametrize("values, weights, threshold", [
    ([[1e-20, 1.0]] * 3, [[0.5, 0.5]] * 3, 1e-50),
    ([[1e20, 1.0]] * 3, [[0.5, 0.5]] * 3, 1e50),
    ([[1e-20, 1.0]] * 3, [[0.5, 0.5]] * 3, 1e-60),
], ids=["1e-50", "1e50", "1e-60, beside the least product"])
@pytest.mark.parametrize("tail", ["upper", "lower"])
@pytest.mark.parametrize("method", METHODS)
def test_the_exact_comparison_answers_beyond_binary32s_range_without_warning(values, weights, threshold, tail,
                                                                             method):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = tarvolo.prodsum(values, weights, threshold, method=method, tail=tail, comparison="exact")
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            on_pool = tarvolo.prodsum(values, weights, threshold, method=method, tail=tail,
                                      comparison="exact", executor=pool)
    products, weight_products = combinations(values, weights)
    expected = brute_force(weight_products, passing(products, exact_products(values), threshold, tail, "exact"),
                           threshold)
    assert got == expected and same_bits(on_pool, got)
    # The single-precision test cannot tell these products apart, and says so.
    with pytest.warns(tarvolo.PrecisionWarning):
        tarvolo.prodsum(values, weights, threshold, method=method, tail=tail, comparison="single")
