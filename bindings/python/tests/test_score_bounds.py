"""ScoreTable.prodsum_bounds: the same Bounds as LevelTable's, holding exact sums, in logarithms far below 1e-308."""
import itertools
import math
from fractions import Fraction

import numpy as np
import pytest

import tarvolo

# Every call passes tail (and method for the sums it is checked against):
# the defaults may change.
COIN = ([[0, 1]] * 3, [[0.5, 0.5]] * 3)


def exact_tail(scores, weights, threshold, tail, atol):
    """The exact summed weight, as a Fraction, of the combinations whose exact score sum passes."""
    total = Fraction(0)
    for items in itertools.product(*(list(zip(x, w)) for x, w in zip(scores, weights))):
        sum_ = sum(Fraction(x) for x, _ in items)
        if math.isinf(threshold):
            passes = (threshold < 0) == (tail == "upper")  # no sum reaches +inf, every one -inf
        elif tail == "upper":
            passes = sum_ >= Fraction(threshold) - Fraction(atol)
        else:
            passes = sum_ <= Fraction(threshold) + Fraction(atol)
        if passes:
            total += math.prod(Fraction(w) for _, w in items)
    return total


def test_the_bounds_type_is_level_tables_and_keeps_the_shape():
    t = tarvolo.ScoreTable(*COIN)
    one = t.prodsum_bounds(2, rtol=1e-9, tail="upper")
    assert isinstance(one, tarvolo.Bounds)
    assert isinstance(one.lower, float) and isinstance(one.converged, bool)
    assert one.lower <= 0.5 <= one.upper and one.converged
    many = t.prodsum_bounds([[0, 1], [2, math.nan]], rtol=1e-9, tail="lower")
    assert many.lower.shape == (2, 2) and many.converged.dtype == np.bool_
    assert math.isnan(many.lower[1, 1]) and math.isnan(many.upper[1, 1])
    for got, exact in zip(many.lower.ravel()[:3], [0.125, 0.5, 0.875]):
        assert got <= exact


@pytest.mark.parametrize("tail", ["upper", "lower"])
@pytest.mark.parametrize("atol", [0.0, 0.5, 1e300])
@pytest.mark.filterwarnings("ignore::tarvolo.ConvergenceWarning")
def test_bounds_hold_the_exact_sum_of_hostile_scores(tail, atol):
    # Scores of both signs, zeros of both signs, subnormal and huge ones,
    # and sums that tie thresholds exactly or miss them by 2^-55, which
    # keep some bounds apart (a ConvergenceWarning) within 1 MiB of bins.
    scores = [[0.0, 0.1, -1e300], [-0.0, 0.2, 5e-324], [1.5, -2.25, 1e300]]
    weights = [[0.5, 0.25, 0.25], [1e-300, 1.0, 0.0], [3.0, 1e300, 2.0 ** -1074]]
    t = tarvolo.ScoreTable(scores, weights)
    thresholds = [0.3, 0.1 + 0.2, 1.5, -2.25, 0.0, -1e300, 1e300, math.inf, -math.inf, 1.7]
    b = t.prodsum_bounds(thresholds, rtol=1e-6, tail=tail, atol=atol, memory_limit=2 ** 20)
    for s, lower, upper in zip(thresholds, b.lower, b.upper):
        exact = exact_tail(scores, weights, s, tail, atol)
        assert Fraction(lower) <= exact, (s, lower)
        assert math.isinf(upper) or exact <= Fraction(upper), (s, upper)


def test_logarithms_of_a_poisson_binomial_tail_far_below_1e_308():
    # 1000 trials, p_i in (0, 0.01): P(K >= 300) is about 1e-436; merge's
    # logarithm lies within its stated bound, and the bounds hold the
    # exact sum, so that they meet within rtol about it.
    rng = np.random.default_rng(5)
    p = 0.01 * rng.uniform(1e-3, 1, size=1000)
    t = tarvolo.ScoreTable([[0, 1]] * 1000, np.stack([1 - p, p], axis=1))
    merged = t.prodsum([300, 100], method="merge", tail="upper", log=True)
    b = t.prodsum_bounds([300, 100], rtol=1e-9, tail="upper", log=True)
    assert merged[0] < -1000
    assert b.converged.all()
    slack = 4000 * 2.0 ** -53 + 3 * 2.0 ** -53 * np.abs(merged)
    assert (b.lower <= merged + slack).all() and (merged - slack <= b.upper).all()
    assert (b.upper - b.lower <= 2e-9).all()
    # The doubles' bounds of the same sum underflow, and say so.
    with pytest.warns(tarvolo.PrecisionWarning):
        plain = t.prodsum_bounds(300, rtol=1e-9, tail="upper")
    assert plain.lower == 0 and not plain.converged


def test_near_ties_warn_and_still_hold():
    # 0.1 + 0.2 lies 2^-55 above 0.3: no grid the table allows tells them
    # apart.
    t = tarvolo.ScoreTable([[0, 0.1], [0, 0.2]], [[0.5, 0.5], [0.75, 0.25]])
    with pytest.warns(tarvolo.ConvergenceWarning):
        b = t.prodsum_bounds(0.3, rtol=1e-6, tail="upper")
    assert b.lower <= 0.125 <= b.upper and not b.converged


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(rtol=0.0), ValueError, "rtol"),
    (dict(rtol=1.5), ValueError, "rtol"),
    (dict(rtol="1e-6"), TypeError, "rtol"),
    (dict(atol=-1.0), ValueError, "atol"),
    (dict(atol=math.nan), ValueError, "atol"),
    (dict(atol="0"), TypeError, "atol"),
    (dict(log=1), TypeError, "log"),
    (dict(tail="both"), ValueError, "tail"),
])
def test_options_are_checked(kwargs, error, words):
    t = tarvolo.ScoreTable(*COIN)
    with pytest.raises(error, match=words):
        t.prodsum_bounds(1, **{"tail": "upper", **kwargs})


def test_threads_give_the_same_bits():
    rng = np.random.default_rng(3)
    scores = rng.normal(size=(30, 3))
    t = tarvolo.ScoreTable(scores, rng.uniform(size=(30, 3)))
    a = t.prodsum_bounds([0.0, 3.0, -2.0], rtol=1e-4, tail="upper", threads=1)
    b = t.prodsum_bounds([0.0, 3.0, -2.0], rtol=1e-4, tail="upper", threads=4)
    assert a.converged.all()
    assert a.lower.tobytes() == b.lower.tobytes() and a.upper.tobytes() == b.upper.tobytes()
