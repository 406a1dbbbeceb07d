"""prodsum against a brute-force enumeration of every combination, and the table it walks."""
import itertools
import math
import pickle

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import tarvolo
from helpers import same_bits, sums_beyond_binary32

SETTINGS = settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def passes(value_product, threshold):
    """The single-precision test: both sides rounded to binary32 on their own."""
    with np.errstate(over="ignore"):
        return bool(np.float32(value_product) >= np.float32(threshold))


def brute_force(values, weights, threshold):
    """The weight products of every combination whose value product passes, summed exactly.

    Value products are formed as the walk forms them, level 0 first, each
    product rounded to binary64; the sum of the weight products that pass
    is the exactly rounded one (math.fsum).  No combination passes a NaN
    threshold, and the sum is that NaN, not a sum over nothing.
    """
    if math.isnan(threshold):
        return threshold
    passing = []
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        for combination in itertools.product(*[range(len(level)) for level in values]):
            value_product, weight_product = np.float64(1.0), np.float64(1.0)
            for level, item in enumerate(combination):
                value_product = value_product * np.float64(values[level][item])
                weight_product = weight_product * np.float64(weights[level][item])
            if passes(value_product, threshold):
                passing.append(float(weight_product))
    # From +0.0, as the walk's sums start.
    return 0.0 + math.fsum(passing)


# Values that test the builder's sort, bounds and the single-precision test:
# zeros of both signs, ties, subnormals, binary32 rounding boundaries, and
# magnitudes near the ends of binary64.
SPECIAL_VALUES = [0.0, -0.0, 0.25, 0.5, 1.0, 1.0, 1 + 2**-30, 1 + 2**-23, 2.0, 3.0, 1e-300,
                  5e-324, 2.0**-150, 2.0**-149, 2.0**130, 1e300, 1.7976931348623157e308]
value = st.one_of(st.sampled_from(SPECIAL_VALUES),
                  st.floats(min_value=0, max_value=1e6, allow_nan=False, allow_infinity=False),
                  st.integers(0, 4).map(float))
# Small integers: their products and sums are exact, so the brute force and
# the walk must agree to the last bit whatever order they add in.
exact_weight = st.integers(-8, 8).map(float)


@st.composite
def tables(draw, weight=exact_weight):
    nlevels = draw(st.integers(1, 4))
    counts = [draw(st.integers(0 if nlevels > 1 else 1, 5)) for _ in range(nlevels)]
    values = [draw(st.lists(value, min_size=n, max_size=n)) for n in counts]
    weights = [draw(st.lists(weight, min_size=n, max_size=n)) for n in counts]
    return values, weights


@st.composite
def thresholds(draw, values):
    """A special threshold, or the value product of some combination moved by a few ulps."""
    special = st.sampled_from([0.0, -0.0, -1.0, float("nan"), float("inf"), float("-inf"), 5e-324,
                               2.0**-150, 1e-300, 1.0, 2.0**128, 3.4028234663852886e38, 1e300])
    if not all(values) or draw(st.booleans()):
        return draw(special)
    product = np.float64(1.0)
    with np.errstate(over="ignore", invalid="ignore"):
        for level in values:
            product = product * np.float64(draw(st.sampled_from(level)))
    if draw(st.booleans()):
        # A binary32 rounding boundary near it.
        with np.errstate(over="ignore"):
            product = np.float64(np.float32(product))
    # A step up from the largest double is infinity, a threshold like any other.
    with np.errstate(over="ignore"):
        for _ in range(abs(steps := draw(st.integers(-2, 2)))):
            product = np.nextafter(product, np.inf if steps > 0 else -np.inf)
    return float(product)


def build_or_refusal(values, weights):
    """The table, or None when the builder refuses level maxima binary64 cannot bound.

    Those are maxima of consecutive levels that multiply to near 2^1024:
    of levels l >= 1 onwards, which no bound factor covers, or of levels 0
    to l, where the walk's value products could overflow.
    """
    try:
        return tarvolo.LevelTable(values, weights)
    except ValueError as e:
        assert "beyond binary64's range" in str(e)
        log2_max = [math.log2(max(level)) if max(level, default=0) > 0 else -math.inf
                    for level in values]
        below = [sum(log2_max[l:]) for l in range(1, len(values))]
        above = [sum(log2_max[:l + 1]) for l in range(len(values))]
        assert max(below + above) > 1000
        return None


@sums_beyond_binary32
@SETTINGS
@given(st.data())
def test_sum_over_exactly_the_qualifying_combinations(data):
    values, weights = data.draw(tables())
    table = build_or_refusal(values, weights)
    assume(table is not None)
    threshold = data.draw(thresholds(values))
    expected = brute_force(values, weights, threshold)
    assert same_bits(table.prodsum(threshold, method="walk", comparison="single"), expected)
    assert same_bits(tarvolo.prodsum(values, weights, threshold, threads=1, method="walk", comparison="single"), expected)


@sums_beyond_binary32
@SETTINGS
@given(st.data())
def test_the_walk_is_the_modules_on_the_tables_arrays(data):
    # Weights whose products stay finite, and now and then one that is not.
    weight = st.one_of(st.floats(-1e50, 1e50),
                       st.sampled_from([float("nan"), float("inf"), float("-inf"), -0.0]))
    values, weights = data.draw(tables(weight=weight))
    table = build_or_refusal(values, weights)
    assume(table is not None)
    threshold = data.draw(thresholds(values))
    module = tarvolo.prodrecfunction(threshold, table.values, table.weights, table.counts,
                                     table.bounds)
    if math.isnan(threshold):
        # The module's walk passes nothing and sums to 0; the table says NaN.
        assert same_bits(module, 0.0) and math.isnan(table.prodsum(threshold, method="walk", comparison="single"))
        return
    assert same_bits(table.prodsum(threshold, method="walk", comparison="single"), module)
    # Close to the exact sum where that is finite (the walk adds in its own order).
    weights_finite = all(math.isfinite(w) for level in weights for w in level)
    if weights_finite:
        expected = brute_force(values, weights, threshold)
        scale = brute_force(values, [[abs(w) for w in level] for level in weights], threshold)
        assert abs(module - expected) <= 1e-12 * scale + 1e-300


@settings(max_examples=60, deadline=None)
@given(tables(), st.lists(st.sampled_from([0.0, 1.0, 2.5, float("nan"), 1e6, -np.inf]),
                          min_size=0, max_size=6))
def test_array_thresholds_walk_once_each(table_items, ts):
    table = build_or_refusal(*table_items)
    assume(table is not None)
    sums = table.prodsum(ts, method="walk", comparison="single")
    assert isinstance(sums, np.ndarray) and sums.dtype == np.float64 and sums.shape == (len(ts),)
    for t, s in zip(ts, sums):
        assert same_bits(s, table.prodsum(t, method="walk", comparison="single"))
    grid = np.array(ts + [0.0] * (len(ts) % 2)).reshape(2, -1) if ts else np.zeros((2, 0))
    assert np.array_equal(table.prodsum(grid, method="walk", comparison="single"), table.prodsum(grid.ravel(), method="walk", comparison="single").reshape(grid.shape),
                          equal_nan=True)


# Walks large enough to be split into tasks over threads.
@pytest.mark.parametrize("nlevels, items, seed", [(4, 30, 1), (6, 8, 2), (3, 120, 3)])
@pytest.mark.parametrize("threads", [1, 2, 3, None])
def test_split_walks_have_the_bits_of_one_call(nlevels, items, seed, threads):
    rng = np.random.default_rng(seed)
    values = [rng.random(items) * 10 for _ in range(nlevels)]
    weights = [rng.standard_normal(items) for _ in range(nlevels)]
    table = tarvolo.LevelTable(values, weights)
    products = np.prod([v.max() for v in values])
    ts = products * np.array([1e-9, 1e-4, 1e-2, 0.2])
    for t in ts:
        one_call = tarvolo.prodrecfunction(t, table.values, table.weights, table.counts,
                                           table.bounds)
        assert same_bits(table.prodsum(t, threads=threads, method="walk", comparison="single"), one_call)
    assert np.array_equal(table.prodsum(ts, threads=threads, method="walk", comparison="single"),
                          [table.prodsum(t, threads=1, method="walk", comparison="single") for t in ts])


def test_the_three_level_example():
    values = [[3, 2], [2, 1], [4, 1]]
    weights = [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]]
    assert tarvolo.prodsum(values, weights, 10, method="walk", comparison="single") == 0.1875
    # Given unsorted, the table sorts each level first.
    assert tarvolo.prodsum([[2, 3], [1, 2], [1, 4]], [[0.5, 0.5], [0.5, 0.5], [0.75, 0.25]], 10, method="walk", comparison="single") == 0.1875


def test_the_table_sorts_each_level_and_keeps_ties_in_order():
    table = tarvolo.LevelTable([np.array([1.0, 3.0, 2.0, 3.0]), [5.0]],
                               [[10.0, 20.0, 30.0, 40.0], np.array([7.0], dtype=np.float32)])
    assert table.nlevels == 2
    assert table.counts.tolist() == [4, 1] and table.counts.dtype == np.int32
    assert table.offsets.tolist() == [0, 4, 5] and table.offsets.dtype == np.int32
    assert table.values.tolist() == [3.0, 3.0, 2.0, 1.0, 5.0]
    assert table.weights.tolist() == [20.0, 40.0, 30.0, 10.0, 7.0]
    assert table.bounds.dtype == np.float64 and len(table.bounds) == 2
    assert table.bounds[1] >= 5.0


@pytest.mark.parametrize("attribute", ["counts", "offsets", "values", "weights", "bounds"])
def test_the_tables_arrays_are_read_only(attribute):
    table = tarvolo.LevelTable([[3, 2], [2, 1]], [[1, 1], [1, 1]])
    array = getattr(table, attribute)
    with pytest.raises(ValueError, match="read-only"):
        array[0] = 99
    with pytest.raises(ValueError):
        array.flags.writeable = True
    with pytest.raises(AttributeError):
        setattr(table, attribute, array)
    assert getattr(table, attribute)[0] == array[0]


def test_repr_summarises_the_table():
    text = repr(tarvolo.LevelTable([[3, 2], [2, 1], [4, 1, 0.5]], [[1] * 2, [1] * 2, [1] * 3]))
    assert text.startswith("<tarvolo.LevelTable") and "3 levels" in text and "7 items" in text
    assert "[2, 2, 3]" in text and "built from items" in text
    wide = repr(tarvolo.LevelTable([[1.0]] * 40, [[1.0]] * 40))
    assert "40 levels" in wide and "..." in wide and len(wide) < 200


def test_a_pickled_table_keeps_its_bits_and_its_origin():
    rng = np.random.default_rng(5)
    table = tarvolo.LevelTable([rng.random(7) for _ in range(3)],
                               [rng.standard_normal(7) for _ in range(3)])
    copy = pickle.loads(pickle.dumps(table))
    for name in ["counts", "offsets", "values", "weights", "bounds"]:
        assert getattr(copy, name).tobytes() == getattr(table, name).tobytes()
    assert repr(copy) == repr(table)
    assert same_bits(copy.prodsum(0.01, method="walk", comparison="single"), table.prodsum(0.01, method="walk", comparison="single"))
