"""combine_pvalues' five methods against enumeration in exact rationals, against scipy's continuous versions as sanity, and on a thousand sign tests."""
import itertools
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest
import scipy.stats

import tarvolo

METHODS = ["fisher", "pearson", "tippett", "stouffer", "mudholkar_george"]
TIE_RTOL = 1e-7


def fair_binomial_pmf(n):
    return [math.comb(n, k) / 2**n for k in range(n + 1)]


def binomial_pmf(n, p):
    return [math.comb(n, k) * p**k * (1 - p)**(n - k) for k in range(n + 1)]


def hypergeometric_pmf(population, successes, draws):
    low, high = max(0, draws - (population - successes)), min(draws, successes)
    total = math.comb(population, draws)
    return [math.comb(successes, k) * math.comb(population - successes, draws - k) / total
            for k in range(low, high + 1)]


# The statistic's term of one p-value for the methods that sum terms, as the layer computes them but
# for norm.isf, which is scipy's here (the layer's own is within a few units in the last place).
def log1m(p):
    """log(1 - p) as C's log1p(-p) gives it: -inf at 1, where Python's raises."""
    return -math.inf if p == 1 else math.log1p(-p)


TERMS = {
    "pearson": lambda p, w: log1m(p),
    "mudholkar_george": lambda p, w: log1m(p) - math.log(p),
    "stouffer": lambda p, w: 0.0 if w == 0 else w * float(scipy.stats.norm.isf(p)),
}


def at_least_as_extreme(method, combination, observed, weights, band):
    """Whether a combination of p-values is at least as extreme as the observed ones: products
    compared exactly (fisher), the least p-value (tippett), or sums of the terms in exact rationals
    within `band` below the observed sum, terms of -inf reaching only an observed -inf."""
    if method == "fisher":
        return math.prod(Fraction(p) for p in combination) <= math.prod(Fraction(p) for p in observed)
    if method == "tippett":
        return min(combination) <= min(observed)
    term = TERMS[method]
    mine = [term(p, w) for p, w in zip(observed, weights)]
    if -math.inf in mine:
        return True
    theirs = [term(p, w) for p, w in zip(combination, weights)]
    if -math.inf in theirs:
        return False
    return sum(map(Fraction, theirs)) >= sum(map(Fraction, mine)) - Fraction(band)


def by_enumeration(method, observed, nulls, weights, band):
    total = Fraction(0)
    for combination in itertools.product(*[list(zip(*null)) for null in nulls]):
        if at_least_as_extreme(method, [p for p, _ in combination], observed, weights, band):
            total += math.prod(Fraction(q) for _, q in combination)
    return total


# Tests of a handful of outcomes, every alternative, and tests of one null among them (whose terms
# tie exactly).
NULLS = {
    "two fair binomial tests": [tarvolo.pvalue_level(fair_binomial_pmf(6), "greater")] * 2,
    "three binomial tests, every alternative": [tarvolo.pvalue_level(binomial_pmf(8, 0.3), "greater"),
                                                tarvolo.pvalue_level(fair_binomial_pmf(7), "less"),
                                                tarvolo.pvalue_level(binomial_pmf(6, 0.4), "two-sided")],
    "Fisher's exact tests, two of one null": [tarvolo.pvalue_level(hypergeometric_pmf(12, 6, 6), "two-sided")] * 2
                                             + [tarvolo.pvalue_level(hypergeometric_pmf(20, 7, 9), "greater")],
    "four tests": [tarvolo.pvalue_level(fair_binomial_pmf(4), "greater"),
                   tarvolo.pvalue_level(fair_binomial_pmf(5), "two-sided"),
                   tarvolo.pvalue_level(binomial_pmf(3, 0.7), "less"),
                   tarvolo.pvalue_level(fair_binomial_pmf(4), "greater")],
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("nulls", NULLS.values(), ids=NULLS.keys())
def test_every_method_is_the_exact_sum_by_enumeration(method, nulls):
    rng = np.random.default_rng(len(nulls) + METHODS.index(method))
    n = len(nulls)
    cases = [[float(rng.choice(null.pvalues)) for null in nulls] for _ in range(6)]
    cases += [[float(null.pvalues[0]) for null in nulls], [float(null.pvalues[-1]) for null in nulls]]
    for weights in [None, list(rng.choice([0.0, 0.5, 1.0, 2.5], n))] if method == "stouffer" else [None]:
        w = [1.0] * n if weights is None else weights
        if not any(w):
            continue
        for observed in cases:
            # The band within which sums of mathematically equal terms tie: none lies between 1e-12
            # and 1e-9 below the observed sum here (checked), so that scipy's isf, a few units in
            # the last place off the layer's, counts the same combinations.
            exact = by_enumeration(method, observed, nulls, w, 1e-9)
            if method in TERMS:
                assert exact == by_enumeration(method, observed, nulls, w, 1e-12), "a case too near a tie"
            result = tarvolo.combine_pvalues(observed, nulls, method, weights, tie_rtol=TIE_RTOL)
            # Within the score tables' and the meet's error bounds, far within 1e-13 here.
            assert abs(Fraction(result.pvalue) - exact) <= Fraction(1e-13) * exact, (observed, result)
            assert result.exact and result.lower == result.pvalue == result.upper, result
            assert result.method in ("meet", "merge", "closed_form"), result


@pytest.mark.parametrize("method", METHODS)
def test_statistics_are_scipys(method):
    null = tarvolo.pvalue_level(binomial_pmf(9, 0.4), "greater")
    observed = [float(null.pvalues[k]) for k in (1, 3, 5, 8)]
    weights = [1.0, 2.0, 0.5, 3.0] if method == "stouffer" else None
    result = tarvolo.combine_pvalues(observed, [null] * 4, method, weights)
    want = scipy.stats.combine_pvalues(observed, method=method, weights=weights).statistic
    assert result.statistic == pytest.approx(want, rel=1e-13, abs=1e-13)


@pytest.mark.parametrize("method", METHODS)
def test_fine_grained_tests_come_near_scipys_continuous_p_values(method):
    # Tests whose p-values are k / 400, each of probability 1 / 400: nearly uniform, so that the
    # exact p-value lies near the continuous law's (within some steps of 1 / 400 of the statistic).
    m = 400
    null = ([k / m for k in range(1, m + 1)], [1 / m] * m)
    for observed in [[0.05, 0.3, 0.6], [0.01, 0.02, 0.9], [0.5, 0.5, 0.5]]:
        result = tarvolo.combine_pvalues(observed, [null] * 3, method)
        continuous = scipy.stats.combine_pvalues(observed, method=method).pvalue
        assert result.pvalue == pytest.approx(continuous, rel=0.05, abs=0.01), (observed, result, continuous)


def test_ties_within_the_statistics_tolerance():
    # Mudholkar and George's term is odd about 1/2: 0.3 with 0.7 and 0.1 with 0.9 both sum to 0 in
    # exact arithmetic, to +3 and -4 units of 2**-53 in doubles. Two tests of null {0.1, 0.3, 0.7,
    # 0.9} observed at (0.3, 0.7): 10 of the 16 pairs are at least as extreme, counting the 4 of sum 0;
    # with tie_rtol 0 the doubles are compared exactly and (0.1, 0.9) and its swap fall short.
    null = ([0.1, 0.3, 1 - 0.3, 1 - 0.1], [0.25] * 4)
    assert tarvolo.combine_pvalues([0.3, 1 - 0.3], [null] * 2, "mudholkar_george").pvalue == 10 / 16
    assert tarvolo.combine_pvalues([0.3, 1 - 0.3], [null] * 2, "mudholkar_george", tie_rtol=0).pvalue == 8 / 16
    # The observed p-values stand for the attainable ones within tie_rtol, for every method.
    fair = tarvolo.pvalue_level(fair_binomial_pmf(8), "two-sided")
    observed = [float(fair.pvalues[1]), float(fair.pvalues[3])]
    for method in METHODS:
        exactly = tarvolo.combine_pvalues(observed, [fair] * 2, method)
        nearly = tarvolo.combine_pvalues([p * (1 + 5e-8) for p in observed], [fair] * 2, method)
        assert nearly == exactly, method


def sign_tests(count, seed):
    """`count` sign tests (binomial(n_i, 1/2) counts, n_i from 5 to 10, upper-tail p-values) with
    observed counts drawn under a slight shift from their nulls, at least 1: a p-value of 1 makes
    Pearson's statistic -inf, and every combination as extreme."""
    rng = np.random.default_rng(seed)
    nulls, observed = [], []
    for n in rng.integers(5, 11, count):
        null = tarvolo.pvalue_level(fair_binomial_pmf(int(n)), "greater")
        k = max(1, int(rng.binomial(n, 0.53)))
        nulls.append(null)
        observed.append(float(math.fsum(fair_binomial_pmf(int(n))[k:])))
    return observed, nulls


@pytest.mark.parametrize("method", METHODS)
def test_a_thousand_sign_tests_finish(method):
    # Bounds within a relative 0.1, a few seconds on two cores: the one combination of this size in
    # the tests (the benchmark times them to 1e-3).
    observed, nulls = sign_tests(1000, 5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = tarvolo.combine_pvalues(observed, nulls, method, rtol=0.1)
    assert 0 <= result.lower <= result.pvalue == result.upper <= 1, result
    categories = [w.category for w in caught]
    if result.exact:
        assert result.lower == result.upper and not caught, result
    else:
        # Within rtol, or said otherwise.
        assert result.method == "bounds" and categories[0] == tarvolo.BoundsWarning, (result, categories)
        assert (result.upper - result.lower <= 0.1 * result.upper) == (categories == [tarvolo.BoundsWarning])


def test_max_seconds_zero_brackets_the_combination():
    observed, nulls = sign_tests(60, 3)
    with pytest.warns(tarvolo.BoundsWarning, match=r"60 tests within max_seconds \(0 s\)"):
        result = tarvolo.combine_pvalues(observed, nulls, "fisher", max_seconds=0, rtol=1e-3)
    assert not result.exact and result.method == "bounds"
    assert result.lower <= result.upper <= result.lower * (1 + 1e-3) and result.pvalue == result.upper
    exact = tarvolo.combine_pvalues(observed[:8], nulls[:8], "fisher", max_seconds=math.inf)
    assert exact.exact


FAIR = tarvolo.pvalue_level([0.25, 0.5, 0.25], alternative="greater")


@pytest.mark.parametrize("error, call, message", [
    (ValueError, lambda: tarvolo.combine_pvalues([0.5, 0.25], [FAIR, FAIR], "fisher", [1, 2]),
     r"^weights are Stouffer's alone, not fisher's$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75, 0.25], [FAIR, FAIR], "stouffer", [1]),
     r"^1 weights but 2 observed p-values$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75, 0.25], [FAIR, FAIR], "stouffer", [1, -2]),
     r"^weights\[1\]: the weight is -2; weights must be finite and not negative$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75, 0.25], [FAIR, FAIR], "stouffer", [0, 0]),
     r"^the weights are all 0"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75, 0.25], [FAIR, FAIR], "stouffer", [[1, 2]]),
     r"^weights: must be a 1-D array"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.75, 0.25], [FAIR, FAIR], "stouffer", ["a", "b"]),
     r"^weights: holds strings"),
    (ValueError, lambda: tarvolo.combine_pvalues([1.0], [([0.0, 1.0], [0.5, 0.5])], "stouffer"),
     r"^nulls\[0\], entry 0: the attainable p-value 0 has probability 0.5 and makes stouffer's term \+inf"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75], [FAIR], rtol=0), r"^rtol must lie in \(0, 1\): it is 0$"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.75], [FAIR], rtol=None), r"^rtol: must be a real number in \(0, 1\)"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75], [FAIR], max_seconds=-1),
     r"^max_seconds must be at least 0: it is -1$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75], [FAIR], max_seconds=math.nan),
     r"^max_seconds must be at least 0: it is NaN"),
])
def test_combine_pvalues_refuses(error, call, message):
    with pytest.raises(error, match=message):
        call()
