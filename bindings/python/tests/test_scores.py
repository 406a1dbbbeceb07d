"""ScoreTable: conversion, refusals, warnings and sums checked against brute force, exact counts and scipy."""
import itertools
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest
import scipy.stats

import tarvolo

# Every sum-taking test passes method and tail: the defaults may change.
METHODS = ("merge", "meet")
COIN = ([[0, 1]] * 3, [[0.5, 0.5]] * 3)


def brute_force(scores, weights):
    """{sum: weight} over every combination, the sums exact as Fractions."""
    pmf = {}
    for items in itertools.product(*(list(zip(s, w)) for s, w in zip(scores, weights))):
        total = sum(Fraction(s) for s, _ in items)
        pmf[total] = pmf.get(total, 0.0) + math.prod(w for _, w in items)
    return pmf


def test_items_convert_from_array_likes_and_stay_as_given():
    t = tarvolo.ScoreTable([np.array([2, 0], dtype=np.int8), (1.5, -1.0)], [[0.25, 0.75], np.array([1, 3])])
    assert t.nlevels == 2
    np.testing.assert_array_equal(t.offsets, [0, 2, 4])
    np.testing.assert_array_equal(t.scores, [2.0, 0.0, 1.5, -1.0])
    np.testing.assert_array_equal(t.weights, [0.25, 0.75, 1.0, 3.0])
    assert not t.scores.flags.writeable
    assert "2 levels, 4 items" in repr(t)


@pytest.mark.parametrize("scores, weights, error, words", [
    ({"a": [1]}, [[1]], TypeError, "scores: must be a sequence"),
    ([[1]], 3.0, TypeError, "weights: must be a sequence"),
    ([["x"]], [[1]], TypeError, "scores[0]"),
    ([], [], ValueError, "level"),
    ([[0, 1]], [[1]], ValueError, "level 0, item 1"),
    ([[0], [0, math.nan]], [[1], [1, 1]], ValueError, "level 1, item 1: the score is NaN"),
    ([[0], [math.inf]], [[1], [1]], ValueError, "level 1, item 0"),
    ([[0, 1]], [[1, -1]], ValueError, "level 0, item 1: the weight is negative"),
    ([[0, 1]], [[math.inf, 1]], ValueError, "level 0, item 0"),
])
def test_refusals_name_the_level_and_the_item(scores, weights, error, words):
    with pytest.raises(error, match=words.replace("[", r"\[").replace("]", r"\]")):
        tarvolo.ScoreTable(scores, weights)


@pytest.mark.parametrize("call, error, words", [
    (lambda t: t.prodsum(1, method="walk", tail="upper"), ValueError,
     r"by merging equal sums \(method='merge'\), by meet in the middle \(method='meet'\).*walk is for level"),
    (lambda t: t.prodsum(1, method="fast", tail="upper"), ValueError, "method"),
    (lambda t: t.prodsum(1, method="merge", tail="both"), ValueError, "tail"),
    (lambda t: t.prodsum(1, method="merge", tail="upper", atol=-1.0), ValueError, "atol"),
    (lambda t: t.prodsum(1, method="merge", tail="upper", atol=math.inf), ValueError, "atol"),
    (lambda t: t.prodsum(1, method="merge", tail="upper", atol="0"), TypeError, "atol"),
    (lambda t: t.prodsum(1, method="merge", tail="upper", log=1), TypeError, "log"),
    (lambda t: t.prodsum("1", method="merge", tail="upper"), TypeError, "threshold"),
    (lambda t: t.prodsum(1, method="merge", tail="upper", threads=0), ValueError, "threads"),
    (lambda t: t.distribution(log="yes"), TypeError, "log"),
])
def test_options_are_checked(call, error, words):
    with pytest.raises(error, match=words):
        call(tarvolo.ScoreTable(*COIN))


@pytest.mark.parametrize("method", METHODS)
def test_both_tails_nan_and_infinite_thresholds(method):
    t = tarvolo.ScoreTable(*COIN)
    upper = t.prodsum([-math.inf, 0, 1, 2, 3, math.nan, math.inf], method=method, tail="upper")
    np.testing.assert_array_equal(upper, [1, 1, 0.875, 0.5, 0.125, math.nan, 0])
    lower = t.prodsum(np.array([[0, 1], [2.5, math.nan]]), method=method, tail="lower")
    np.testing.assert_array_equal(lower, [[0.125, 0.5], [0.875, math.nan]])
    assert isinstance(t.prodsum(2, method=method, tail="upper"), float)
    assert t.chosen_method(2, method=method, tail="upper") == method


@pytest.mark.parametrize("method", METHODS)
def test_atol_counts_sums_near_the_threshold(method):
    # 0.1 + 0.2 is not 0.3 in exact sums of the doubles: atol takes it in.
    t = tarvolo.ScoreTable([[0.1], [0.2]], [[1.0], [1.0]])
    assert t.prodsum(0.3, method=method, tail="upper", atol=0.0) == 1.0  # 0.1 + 0.2 > 0.3 exactly
    assert t.prodsum(0.3, method=method, tail="lower", atol=0.0) == 0.0
    assert t.prodsum(0.3, method=method, tail="lower", atol=1e-15) == 1.0
    assert t.prodsum(0.31, method=method, tail="upper", atol=0.0) == 0.0
    assert t.prodsum(0.31, method=method, tail="upper", atol=0.02) == 1.0


@pytest.mark.parametrize("method", METHODS)
def test_poisson_binomial_tails_match_a_brute_force_pmf(method):
    rng = np.random.default_rng(7)
    p = rng.uniform(0, 1, 12)
    scores, weights = [[0, 1]] * 12, [[1 - q, q] for q in p]
    pmf = brute_force(scores, weights)
    t = tarvolo.ScoreTable(scores, weights)
    for k in range(14):
        upper = sum(w for s, w in pmf.items() if s >= k)
        lower = sum(w for s, w in pmf.items() if s <= k)
        assert t.prodsum(k, method=method, tail="upper") == pytest.approx(upper, rel=1e-13, abs=1e-300)
        assert t.prodsum(k, method=method, tail="lower") == pytest.approx(lower, rel=1e-13, abs=1e-300)


def test_scores_off_a_lattice_match_brute_force_by_both_methods():
    scores = [[0.1, -2.5, 3.25], [1e-3, 7.0], [-0.0, 0.3, 1e10], [2.0 ** -1074, 5.5]]
    weights = [[0.2, 0.3, 0.5], [1.0, 2.0], [0.5, 0.25, 0.25], [0.75, 0.25]]
    pmf = brute_force(scores, weights)
    t = tarvolo.ScoreTable(scores, weights)
    assert math.isnan(t.lattice_step)
    for threshold in sorted({float(s) for s in pmf}):
        upper = sum(w for s, w in pmf.items() if s >= Fraction(threshold))
        for method in METHODS:
            assert t.prodsum(threshold, method=method, tail="upper") == pytest.approx(upper, rel=1e-14)


def test_twenty_dice_distribution_is_exact():
    dice = tarvolo.ScoreTable([range(1, 7)] * 20, [[1.0] * 6] * 20)
    scores, counts = dice.distribution()
    np.testing.assert_array_equal(scores, np.arange(20, 121))
    # The number of ways to throw each sum: the coefficients of (x + ... + x^6)^20.
    ways = [1]
    for _ in range(20):
        ways = [sum(ways[j] for j in range(max(0, i - 5), min(i, len(ways) - 1) + 1))
                for i in range(len(ways) + 5)]
    # 6^20 < 2^53: every count is a double, and merge's integer sums give it exactly.
    assert counts.tolist() == [float(w) for w in ways]
    fair = tarvolo.ScoreTable([range(1, 7)] * 20, [[1 / 6] * 6] * 20)
    tail = sum(Fraction(w) for w in ways[50:]) / 6 ** 20
    for method in METHODS:
        p = fair.prodsum(70, method=method, tail="upper")
        assert p == pytest.approx(float(tail), rel=1e-14)
        assert p == pytest.approx(0.526, abs=5e-4)


def test_log_tail_of_ten_thousand_trials_reaches_1e_minus_20000():
    n, p = 10_000, 0.01
    t = tarvolo.ScoreTable([[0, 1]] * n, [[1 - p, p]] * n)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        logged = t.prodsum(n, method="merge", tail="upper", log=True)
    # scipy's logpmf is rounded: within 1e-10 relative of about -46051.7.
    assert logged == pytest.approx(scipy.stats.binom.logpmf(n, n, p), rel=1e-10)
    assert logged / math.log(10) == pytest.approx(-20000, abs=1)
    with pytest.warns(tarvolo.PrecisionWarning, match=r"\(log=True\)"):
        assert t.prodsum(n, method="merge", tail="upper", log=False) == 0.0


def test_log_distribution_and_its_zeros():
    t = tarvolo.ScoreTable([[0, 1, 2]] * 2, [[0.5, 0.5, 0.0]] * 2)
    scores, logs = t.distribution(log=True)
    np.testing.assert_array_equal(scores, [0, 1, 2])
    np.testing.assert_allclose(np.exp(logs), [0.25, 0.5, 0.25], rtol=1e-15)
    assert t.prodsum(3, method="merge", tail="upper", log=True) == -math.inf


@pytest.mark.parametrize("method", METHODS)
def test_threads_give_the_same_bits(method):
    rng = np.random.default_rng(3)
    # Scores off a lattice: 4^9 distinct sums, for merge's sorted states.
    scores = [rng.normal(size=4) for _ in range(9)]
    weights = [rng.uniform(0, 1, 4) for _ in range(9)]
    t = tarvolo.ScoreTable(scores, weights)
    thresholds = np.linspace(-6, 6, 25)
    one = t.prodsum(thresholds, method=method, tail="upper", threads=1)
    for threads in (2, 5):
        many = t.prodsum(thresholds, method=method, tail="upper", threads=threads)
        assert one.tobytes() == many.tobytes()
    d1, d4 = t.distribution(threads=1), t.distribution(threads=4)
    assert d1.scores.tobytes() == d4.scores.tobytes() and d1.weights.tobytes() == d4.weights.tobytes()


def test_progress_is_reported_and_its_exception_stops_the_sum():
    t = tarvolo.ScoreTable([[0, 1]] * 3000, [[0.5, 0.5]] * 3000)
    calls = []
    t.prodsum(1500, method="merge", tail="upper", progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1][0] == calls[-1][1]

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        t.prodsum(1500, method="merge", tail="upper", progress=stop)
