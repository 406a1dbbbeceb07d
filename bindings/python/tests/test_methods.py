"""Merge against exact rationals, the method that auto chooses, and auto's sums as that method's, bit for bit."""
import math
from fractions import Fraction

import numpy as np
import pytest

import tarvolo
from helpers import EVENTS, check_reports_count_up_to_the_total, same_bits, skewed_levels


def binomial_tail(n, k, p, tail):
    """P(successes >= k) (upper) or P(successes <= k) (lower) for n trials whose weights are the
    doubles p and 1 - p, in exact rationals."""
    success, failure = Fraction(p), Fraction(1 - p)
    js = range(k, n + 1) if tail == "upper" else range(0, k + 1)
    return sum(math.comb(n, j) * success**j * failure ** (n - j) for j in js)


def trials(n, p):
    return tarvolo.LevelTable([[2, 1]] * n, [[p, 1 - p]] * n)


# Merge's bound (docs/cxx.md, "Merging equal products") for weights of one sign: one final
# rounding, a term some 2**-100 below it for tables of a few hundred levels, and 2**-1074 for
# sums below binary64's range.
MERGE_RELATIVE, SUBNORMAL = Fraction(1, 2**52), Fraction(2.0**-1074)


@pytest.mark.parametrize("n, p", [(1, 0.5), (7, 0.3), (40, 0.7), (120, 0.05), (400, 0.999), (1000, 0.5)])
@pytest.mark.parametrize("tail", ["upper", "lower"])
def test_merge_binomial_tails_against_exact_rationals(n, p, tail):
    ks = sorted({0, 1, n // 3, n // 2, (3 * n) // 4, n - 1, n})
    # The products are powers of two: the exact comparison asks about them as they are, and the
    # single-precision test does too while 2**n is within binary32's range.
    comparisons = ["exact", "single"] if n <= 120 else ["exact"]
    for comparison in comparisons:
        sums = trials(n, p).prodsum([2.0**k for k in ks], method="merge", tail=tail, comparison=comparison)
        for k, got in zip(ks, sums):
            exact = binomial_tail(n, k, p, tail)
            assert abs(Fraction(got) - exact) <= MERGE_RELATIVE * exact + SUBNORMAL, (n, k, p, tail, comparison)


def test_merge_dice_tails_against_exact_counts():
    m = 20
    counts = {1: 1}
    for _ in range(m):
        step = {}
        for product, count in counts.items():
            for face in range(1, 7):
                step[product * face] = step.get(product * face, 0) + count
        counts = step
    products = sorted(counts)  # below 2**53: the walk forms them exactly
    sixth = Fraction(1 / 6) ** m
    dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)
    thresholds = products[::97] + [products[-1]]
    for tail in ("upper", "lower"):
        sums = dice.prodsum(thresholds, method="merge", tail=tail, comparison="exact")
        for t, got in zip(thresholds, sums):
            outcomes = sum(c for q, c in counts.items() if (q >= t if tail == "upper" else q <= t))
            exact = outcomes * sixth
            assert abs(Fraction(got) - exact) <= MERGE_RELATIVE * exact, (tail, t)


def repeating_table(seed):
    """Values whose products repeat (2**-a 3**b), weights of both signs."""
    rng = np.random.default_rng(seed)
    return tarvolo.LevelTable([[1, 0.75, 0.5, 0.375, 0.25, 0.125]] * 14, [rng.random(6) - 0.3 for _ in range(14)])


def test_merge_has_the_same_bits_for_every_thread_count_and_reports_progress():
    table = repeating_table(5)
    thresholds = [0.0, 1e-6, 1e-3, 0.05, 0.3, 1.0, math.nan]
    for tail, comparison in EVENTS:
        options = dict(method="merge", tail=tail, comparison=comparison)
        one = table.prodsum(thresholds, threads=1, **options)
        calls = []
        many = table.prodsum(thresholds, threads=3, progress=lambda d, t: calls.append((d, t)), **options)
        assert same_bits(one, many), (tail, comparison)
        # A threshold alone has the bits it has among others.
        assert same_bits(table.prodsum(thresholds[2], threads=2, **options), one[2])
        check_reports_count_up_to_the_total(calls)


TABLES = {
    "three levels": lambda: tarvolo.LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]]),
    "12 dice": lambda: tarvolo.LevelTable([range(1, 7)] * 12, [[1 / 6] * 6] * 12),
    "36 trials": lambda: trials(36, 0.3),
    "skewed": lambda: tarvolo.LevelTable(*skewed_levels(7, 9, seed=4)),
    "repeating": lambda: repeating_table(6),
}


@pytest.mark.parametrize("make", TABLES.values(), ids=TABLES.keys())
@pytest.mark.parametrize("tail, comparison", EVENTS)
def test_auto_sums_by_the_method_it_chooses_bit_for_bit(make, tail, comparison):
    table = make()
    for thresholds in ([0.01, 0.5, 3.0, 100.0, 1e4], 0.2):
        chosen = table.chosen_method(thresholds, tail=tail, comparison=comparison)
        assert chosen in ("walk", "meet", "merge")
        if (tail, comparison) != ("upper", "single"):
            assert chosen != "walk"  # the walk answers only the upper tail by the single test
        # The choice is the table's, the thresholds' and the options' alone.
        assert table.chosen_method(thresholds, method="auto", tail=tail, comparison=comparison) == chosen
        auto = table.prodsum(thresholds, method="auto", tail=tail, comparison=comparison, threads=1)
        assert same_bits(auto, table.prodsum(thresholds, method=chosen, tail=tail, comparison=comparison))
        assert same_bits(auto, table.prodsum(thresholds, method="auto", tail=tail, comparison=comparison,
                                             threads=2))


@pytest.mark.parametrize("method", ["walk", "meet", "merge"])
def test_a_method_named_is_the_method_chosen(method):
    table = TABLES["three levels"]()
    assert table.chosen_method(3.0, method=method, comparison="single") == method
    assert table.chosen_method([3.0, 4.0], method=method, memory_limit=None, comparison="single") == method
    if method != "walk":
        assert table.chosen_method(3.0, method=method, tail="lower", comparison="exact",
                                   memory_limit=1 << 20) == method


def test_built_tables_answer_the_question_by_default():
    # Twenty dice at 5 * 6**19 + 1: only the twenty sixes pass exactly, where the
    # single-precision test rounds the threshold to 5 * 6**19 and lets 21 outcomes pass.
    dice = tarvolo.LevelTable([range(1, 7)] * 20, [[1 / 6] * 6] * 20)
    at = 5 * 6**19 + 1
    assert dice.chosen_method(at) != "walk"
    got = dice.prodsum(at)
    assert abs(got - 6.0**-20) <= 1e-12 * 6.0**-20
    assert same_bits(got, dice.prodsum(at, method=dice.chosen_method(at), comparison="exact"))
    single = dice.prodsum(at, method="merge", comparison="single")
    assert abs(single - 21 * 6.0**-20) <= 1e-12 * 21 * 6.0**-20
    assert same_bits(tarvolo.prodsum([range(1, 7)] * 20, [[1 / 6] * 6] * 20, at), got)
