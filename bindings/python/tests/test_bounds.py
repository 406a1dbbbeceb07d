"""LevelTable.prodsum_bounds: brackets of exact rational sums for every event, tight binomial tails, shapes, limits."""
import math
import pathlib
import textwrap
import warnings
from fractions import Fraction

import numpy as np
import pytest

import tarvolo
from helpers import (EVENTS, build_or_none, check_ctrl_c_stops, combinations, exact_products, passing,
                     random_levels, same_bits, thresholds_for)

# Thresholds beyond binary32's range, and sums of a few subnormal weight products, warn by design here.
bounds_of_wild_tables = [pytest.mark.filterwarnings("ignore::tarvolo.PrecisionWarning"),
                         pytest.mark.filterwarnings("ignore::tarvolo.ConvergenceWarning")]


@pytest.mark.parametrize("tail, comparison", EVENTS)
@pytest.mark.parametrize("seed", range(2))
@bounds_of_wild_tables[0]
@bounds_of_wild_tables[1]
def test_bounds_contain_the_exact_sum_of_every_event(seed, tail, comparison):
    rng = np.random.default_rng(3000 + seed)
    rtol = 1e-4
    tables = 0
    for case in range(25):
        values = random_levels(rng, most_levels=5, most_items=4, most_combinations=40)
        # Weights that are finite and not negative, now and then 0.
        weights = [[0.0 if rng.random() < 0.1 else float(rng.random()) for _ in level] for level in values]
        table = build_or_none(values, weights)
        if table is None:
            continue
        tables += 1
        products, _ = combinations(values, weights)
        exact = exact_products(values)
        weight_products = exact_products(weights)
        thresholds = thresholds_for(products, rng)
        for q in rng.choice(exact, size=min(3, len(exact)), replace=False):
            thresholds += [float(q), float(np.nextafter(float(q), np.inf))]
        # Ties whose logarithms are irrational keep their mass between the bounds on every grid:
        # a small memory limit ends their refinement early.
        lower, upper, converged = table.prodsum_bounds(thresholds, rtol=rtol, tail=tail, comparison=comparison,
                                                       threads=1 + case % 2, memory_limit=1 << 16)
        for i, threshold in enumerate(thresholds):
            where = f"seed {seed}, case {case}: {values}, {weights}, {tail} {comparison} at {threshold!r}"
            if math.isnan(threshold):
                assert math.isnan(lower[i]) and math.isnan(upper[i]), where
                continue
            chosen = passing(products, exact, threshold, tail, comparison)
            s = sum((w for w, c in zip(weight_products, chosen) if c), Fraction(0))
            assert Fraction(lower[i]) <= s <= Fraction(upper[i]), f"{where}: {lower[i]!r} {upper[i]!r}, {float(s)!r}"
            if converged[i]:
                assert upper[i] - lower[i] <= rtol * upper[i], where
    assert tables > 15


def binomial_tail(n, k, p, tail):
    success, failure = Fraction(p), Fraction(1 - p)
    js = range(k, n + 1) if tail == "upper" else range(0, k + 1)
    return sum(math.comb(n, j) * success**j * failure ** (n - j) for j in js)


@pytest.mark.parametrize("n, p", [(1000, 0.5), (300, 0.3)])
@pytest.mark.parametrize("tail", ["upper", "lower"])
def test_binomial_tails_are_tight(n, p, tail):
    # Values 2 and 1: every score is on the grid, and the bounds meet at the first pass.
    ks = [n // 3, n // 2, (5 * n) // 8]
    table = tarvolo.LevelTable([[2, 1]] * n, [[p, 1 - p]] * n)
    lower, upper, converged = table.prodsum_bounds([2.0**k for k in ks], rtol=1e-9, tail=tail, comparison="exact")
    assert converged.all()
    for k, lo, hi in zip(ks, lower, upper):
        exact = binomial_tail(n, k, p, tail)
        assert Fraction(lo) <= exact <= Fraction(hi), (n, k, p, tail)
        # Only the convolution's roundings part them: a few per level and bound.
        assert hi - lo <= 8 * n * 2.0**-52 * hi, (n, k, lo, hi)


TABLE = tarvolo.LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])


@pytest.mark.parametrize("threshold", [10, np.float32(10), np.array(10.0), [10], [[10, 3], [4, 24]],
                                       np.zeros((0, 2)), [10, math.nan]])
def test_bounds_are_shaped_as_prodsum_shapes_sums(threshold):
    sums = TABLE.prodsum(threshold, method="walk", comparison="single")
    bounds = TABLE.prodsum_bounds(threshold, comparison="single")
    assert isinstance(bounds, tarvolo.Bounds)
    if isinstance(sums, float):
        assert type(bounds.lower) is float and type(bounds.upper) is float and type(bounds.converged) is bool
    else:
        for part, dtype in zip(bounds, [np.float64, np.float64, np.bool_]):
            assert isinstance(part, np.ndarray) and part.shape == sums.shape and part.dtype == dtype
    # This table's values are small integers and its weights powers of two: the sums are exact.
    low, high, sums = (np.asarray(x, dtype=np.float64) for x in (bounds.lower, bounds.upper, sums))
    assert same_bits(np.isnan(low), np.isnan(sums)) and same_bits(np.isnan(high), np.isnan(sums))
    known = ~np.isnan(sums)
    assert (low[known] <= sums[known]).all() and (sums[known] <= high[known]).all()
    assert (np.asarray(bounds.converged)[known]).all()


def test_a_memory_limit_that_stops_refinement_warns_and_the_bounds_still_hold():
    # Values 3 and 1: log2(3) is on no grid, so the bounds narrow only as the grid is refined.
    # The threshold, 2 * 3**(k - 1), lies between products: at least k successes pass.
    n, k, p = 60, 24, 0.3
    table = tarvolo.LevelTable([[3, 1]] * n, [[p, 1 - p]] * n)
    threshold = 2 * 3.0 ** (k - 1)
    with pytest.warns(tarvolo.ConvergenceWarning, match="memory limit of 4096 bytes") as record:
        lower, upper, converged = table.prodsum_bounds(threshold, rtol=1e-9, comparison="exact", memory_limit=4096)
    assert len(record) == 1 and record[0].filename == __file__
    assert not converged
    exact = binomial_tail(n, k, p, "upper")
    assert Fraction(lower) <= exact <= Fraction(upper)
    # Without the limit they come within rtol, quietly.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lower, upper, converged = table.prodsum_bounds(threshold, rtol=1e-6, comparison="exact")
    assert converged and upper - lower <= 1e-6 * upper
    assert Fraction(lower) <= exact <= Fraction(upper)


def test_the_same_bits_for_every_thread_count_and_progress_up_to_the_total():
    table = tarvolo.LevelTable([[3, 1, 0.5]] * 25, [[0.2, 0.5, 0.3]] * 25)
    thresholds = [1e-3, 1.0, 1e4]
    one = table.prodsum_bounds(thresholds, rtol=1e-5, tail="lower", comparison="exact", threads=1)
    calls = []
    many = table.prodsum_bounds(thresholds, rtol=1e-5, tail="lower", comparison="exact", threads=3,
                                progress=lambda done, total: calls.append((done, total)))
    assert all(same_bits(a, b) for a, b in zip(one, many))
    done, totals = [d for d, _ in calls], [t for _, t in calls]
    assert done == sorted(done) and totals == sorted(totals) and calls[-1][0] == calls[-1][1] > 0


def test_an_exception_from_the_progress_callable_propagates():
    class Stop(Exception):
        pass

    def progress(done, total):
        raise Stop

    with pytest.raises(Stop):
        tarvolo.LevelTable([[3, 1]] * 60, [[0.5, 0.5]] * 60).prodsum_bounds(3.0**20, progress=progress, comparison="single")


# Bounds of minutes: 10,000 levels whose scores lie on no grid, refined towards rtol 1e-15
# pass after pass.  The child says when they run, from the progress callable on the calling
# thread, and only then gets its SIGINT: no race with their start.  It installs Python's
# SIGINT handler itself, as SIGINT may start out ignored.
LONG_BOUNDS_CHILD = textwrap.dedent("""
    import signal, sys, time
    sys.path.insert(0, {tests!r})
    import tarvolo
    from helpers import StartedThreads

    signal.signal(signal.SIGINT, signal.default_int_handler)
    table = tarvolo.LevelTable([[1.0001, 1.0]] * 10000, [[0.5, 0.5]] * 10000)
    running = False

    def progress(done, total):
        global running
        if not running:
            running = True
            print("bounding", flush=True)

    with StartedThreads() as work:
        try:
            table.prodsum_bounds(1.0001 ** 5000 * 1.00003, rtol=1e-15, comparison="exact",
                                 memory_limit=256 << 20, threads={threads}, progress=progress)
            print("finished", flush=True)
        except KeyboardInterrupt:
            stopped = time.time()
            print("interrupted", stopped, work.left(), flush=True)
""")


@pytest.mark.interrupt
@pytest.mark.parametrize("threads", [None, 1])
def test_ctrl_c_stops_long_bounds(threads):
    tests = str(pathlib.Path(__file__).resolve().parent)
    check_ctrl_c_stops(LONG_BOUNDS_CHILD.format(tests=tests, threads=threads), "bounding")


@pytest.mark.parametrize("tail, comparison, threshold, rtol, values, weights", [
    # Two levels of values decades apart: a total kept from before the window's bins were dropped passed them again.
    ("lower", "exact", 1e60, 0.01, [[1e200, 1e20, 1.0], [1e40, 1e100, 1.0]], [[1 / 3] * 3] * 2),
    ("lower", "exact", 0.012207031249999998, 0.5, [[0.078125, 2.0], [0.15625, 0.078125]],
     [[0.8448152085152613, 0.15518479148473882], [0.6622036408813446, 0.3377963591186553]]),
    ("upper", "exact", 2.2250738585072004e-308, 0.999,
     [[1.0], [1e-300, 1e-30, 1.0], [1.0, 1.5e-323, 2.225073858507201e-308, 1e-200]],
     [[1e150], [1.0, 1e-310, 1e-310], [1e-300, 1e150, 0.0, 1.0]]),
])
@bounds_of_wild_tables[0]
@bounds_of_wild_tables[1]
def test_bounds_contain_the_sums_of_tables_where_they_once_missed(tail, comparison, threshold, rtol, values, weights):
    table = tarvolo.LevelTable(values, weights)
    products, _ = combinations(values, weights)
    exact = exact_products(values)
    chosen = passing(products, exact, threshold, tail, comparison)
    s = sum((w for w, c in zip(exact_products(weights), chosen) if c), Fraction(0))
    # Near-ties (1e20 * 1e40 against 1e60) stay between the bounds: a small memory limit ends their refinement.
    lower, upper, converged = table.prodsum_bounds(threshold, rtol=rtol, tail=tail, comparison=comparison,
                                                   memory_limit=1 << 20)
    assert Fraction(lower) <= s <= Fraction(upper), (lower, upper, float(s))
    assert not converged or upper - lower <= rtol * upper


def test_sums_far_below_the_total_converge_and_sums_beyond_doubles_do_not():
    table = tarvolo.LevelTable([[1.0, 0.5]] * 400, [[1.0, 1024.0]] * 400)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # At most one factor 0.5: 1 + 400 * 1024.
        lower, upper, converged = table.prodsum_bounds(0.5, rtol=1e-9, tail="upper", comparison="exact")
    assert lower <= 409601 <= upper and converged and upper - lower <= 1e-9 * upper
    # All but one combination: 1025^400 - 1, beyond binary64's range.
    with pytest.warns(tarvolo.PrecisionWarning, match="largest double"):
        lower, upper, converged = table.prodsum_bounds(0.5, rtol=1e-9, tail="lower", comparison="exact")
    assert lower == np.finfo(float).max and upper == np.inf and not converged


def test_a_smaller_rtol_never_widens_the_bracket():
    table = tarvolo.LevelTable([[2, 3], [1, 2], [1, 4]], [[0.5, 0.5], [0.5, 0.5], [0.75, 0.25]])
    widths = []
    for rtol in [0.1, 1e-4, 1e-8, 1e-12, 1e-14]:
        lower, upper, converged = table.prodsum_bounds(10.0, rtol=rtol, tail="lower", comparison="exact")
        assert lower <= 0.8125 <= upper and converged
        widths.append(upper - lower)
    assert widths == sorted(widths, reverse=True)


def test_a_bad_weight_is_named_by_its_level_and_its_items_value():
    table = tarvolo.LevelTable([[1.0, 0.5], [0.125, 1.0, 0.25]], [[0.5, 0.5], [-1.0, 0.25, 0.5]])
    with pytest.raises(ValueError, match="level 1: .*the weight of the item of value 0.125 is negative"):
        table.prodsum_bounds(0.5, tail="upper", comparison="exact")
