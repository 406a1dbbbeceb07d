"""pvalue_level against the definitions of p-values, combine_pvalues against enumeration in exact rationals."""
import itertools
import math
import pickle
from fractions import Fraction

import numpy as np
import pytest

import tarvolo


def binomial_pmf(n, p):
    return [math.comb(n, k) * p**k * (1 - p)**(n - k) for k in range(n + 1)]


def fair_binomial_pmf(n):
    """Exact doubles: outcomes k and n - k have equal probabilities, bit for bit."""
    return [math.comb(n, k) / 2**n for k in range(n + 1)]


def hypergeometric_pmf(population, successes, draws):
    """Fisher's exact test's null distribution of the table's top-left count, over its support."""
    low, high = max(0, draws - (population - successes)), min(draws, successes)
    total = math.comb(population, draws)
    return [math.comb(successes, k) * math.comb(population - successes, draws - k) / total
            for k in range(low, high + 1)]


def jittered(pmf):
    """Outcomes k and n - k made unequal in their last bits, as a computed pmf leaves them: the first
    half's entries one ulp up, the others one down."""
    return [math.nextafter(p, 2.0 if i < len(pmf) // 2 else 0.0) for i, p in enumerate(pmf)]


TIE_RTOL = 1e-7  # the default, R's fisher.test's


def level_by_definition(pmf, alternative, tie_rtol=TIE_RTOL):
    """Outcome i's p-value: the probabilities of the outcomes at least as extreme (two-sided, those of
    probability at most pmf[i] * (1 + tie_rtol), that product a double), added exactly and rounded
    once, at most 1; outcomes of equal p-value merged, their probabilities added so."""
    n = len(pmf)
    extreme = {"greater": lambda i, j: j >= i, "less": lambda i, j: j <= i,
               "two-sided": lambda i, j: pmf[j] <= pmf[i] * (1 + tie_rtol)}[alternative]
    pvalues = [min(float(sum(Fraction(pmf[j]) for j in range(n) if extreme(i, j))), 1.0) for i in range(n)]
    merged = {}
    for p, q in zip(pvalues, pmf):
        merged[p] = merged.get(p, Fraction(0)) + Fraction(q)
    return sorted(merged), [float(merged[p]) for p in sorted(merged)]


PMFS = {
    "binomial(12, 0.3)": binomial_pmf(12, 0.3),
    "binomial(9, 0.5), ties": fair_binomial_pmf(9),
    "binomial(10, 0.5), ties and a mode": fair_binomial_pmf(10),
    "hypergeometric(20, 7, 9)": hypergeometric_pmf(20, 7, 9),
    "hypergeometric(12, 6, 6), ties": hypergeometric_pmf(12, 6, 6),
    "hypergeometric(30, 10, 15), ties in the last bits": jittered(hypergeometric_pmf(30, 10, 15)),
    "binomial(9, 0.5), ties in the last bits": jittered(fair_binomial_pmf(9)),
    "zeros among the outcomes": [0.0, 0.25, 0.0, 0.5, 0.25, 0.0],
    "one outcome": [1.0],
    "a total of 1 + 2**-52": [0.5 + 2**-53, 0.5 + 2**-53],
}


@pytest.mark.parametrize("tie_rtol", [TIE_RTOL, 0.0, 1e-3])
@pytest.mark.parametrize("alternative", ["greater", "less", "two-sided"])
@pytest.mark.parametrize("pmf", PMFS.values(), ids=PMFS.keys())
def test_pvalue_level_is_the_definitions(pmf, alternative, tie_rtol):
    level = tarvolo.pvalue_level(pmf, alternative=alternative, tie_rtol=tie_rtol)
    pvalues, probabilities = level
    assert isinstance(level, tarvolo.PvalueLevel) and level.pvalues is pvalues
    assert pvalues.dtype == probabilities.dtype == np.float64
    expected = level_by_definition(pmf, alternative, tie_rtol)
    assert pvalues.tolist() == expected[0] and probabilities.tolist() == expected[1]


def test_two_sided_ties_within_the_tolerance_as_scipys_pmfs_leave_them():
    stats = pytest.importorskip("scipy.stats")
    # Outcomes k and 10 - k are equally likely: six distinct p-values, though scipy's pmf gives some
    # pairs probabilities a bit apart.
    frozen = stats.hypergeom(30, 10, 15)
    pmf = frozen.pmf(np.arange(11))
    exact = [Fraction(math.comb(10, k) * math.comb(20, 15 - k), math.comb(30, 15)) for k in range(11)]
    level = tarvolo.pvalue_level(frozen, "two-sided", tie_rtol=TIE_RTOL)
    assert len(level.pvalues) == 6 and level.pvalues[-1] == 1.0
    # Each outcome's p-value by its definition in exact rationals, within 1e-15 of the level's.
    for k in range(11):
        defined = sum(q for q in exact if q <= exact[k])
        nearest = min(level.pvalues, key=lambda v: abs(Fraction(float(v)) - defined))
        assert abs(Fraction(float(nearest)) - defined) <= Fraction(1e-15) * defined, k
    assert np.any(pmf != pmf[::-1])  # the ties that the tolerance takes, or the case tests nothing


def test_two_sided_is_the_default_in_either_spelling_and_takes_array_likes():
    pmf = np.array(fair_binomial_pmf(6), dtype=np.float32)  # float32 converts without loss
    a = tarvolo.pvalue_level(pmf)
    for b in (tarvolo.pvalue_level(tuple(float(p) for p in pmf), "two-sided"), tarvolo.pvalue_level(pmf, "two.sided")):
        assert a.pvalues.tobytes() == b.pvalues.tobytes() and a.probabilities.tobytes() == b.probabilities.tobytes()


def test_a_frozen_scipy_distribution_is_its_pmf_over_its_support():
    stats = pytest.importorskip("scipy.stats")
    for frozen, support in [(stats.binom(12, 0.3), np.arange(13)), (stats.hypergeom(20, 7, 9), np.arange(0, 8)),
                            (stats.randint(2, 7), np.arange(2, 7)),
                            (stats.rv_discrete(values=([0, 3, 5], [0.2, 0.5, 0.3])).freeze(), [0, 3, 5])]:
        for alternative in ("greater", "less", "two-sided"):
            got = tarvolo.pvalue_level(frozen, alternative)
            expected = tarvolo.pvalue_level(frozen.pmf(support), alternative)
            assert got.pvalues.tobytes() == expected.pvalues.tobytes(), frozen.dist.name
            assert got.probabilities.tobytes() == expected.probabilities.tobytes(), frozen.dist.name
    with pytest.raises(ValueError, match=r"^pmf: poisson's support, from 0 to inf, is infinite; pass its pmf over "
                                         r"a truncated support instead"):
        tarvolo.pvalue_level(stats.poisson(3))
    with pytest.raises(TypeError, match=r"^pmf: binom is a family of distributions; freeze it"):
        tarvolo.pvalue_level(stats.binom)
    with pytest.raises(TypeError, match=r"^pmf: must be a discrete distribution, not the continuous norm$"):
        tarvolo.pvalue_level(stats.norm())


@pytest.mark.parametrize("error, call, message", [
    (ValueError, lambda: tarvolo.pvalue_level([]), r"^pmf: the null distribution has no outcomes$"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, -0.25]),
     r"^pmf\[1\]: the probability is -0.25; probabilities must be finite and not negative$"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, math.nan]), r"^pmf\[1\]: the probability is NaN \(nan\)"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, math.inf]), r"^pmf\[1\]: the probability is inf"),
    (ValueError, lambda: tarvolo.pvalue_level([0.0, 0.0]), r"^pmf: the probabilities add up to 0, not 1: a pmf's "
                                                           r"may differ from 1 by 8.881784197001252e-16 per outcome, "
                                                           r"here 1.7763568394002505e-15$"),
    (ValueError, lambda: tarvolo.pvalue_level([5, 5]), r"^pmf: the probabilities add up to 10, not 1"),
    (ValueError, lambda: tarvolo.pvalue_level([1.0, 1.0]), r"^pmf: the probabilities add up to 2, not 1"),
    (ValueError, lambda: tarvolo.pvalue_level([3.0, 1.0, 2.0]), r"^pmf: the probabilities add up to 6, not 1"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, 0.5 + 2**-48]), r"^pmf: the probabilities add up to "
                                                                    r"1.0000000000000036, not 1"),
    (ValueError, lambda: tarvolo.pvalue_level(binomial_pmf(10, 0.5)[:-1]), r"^pmf: the probabilities add up to "
                                                                           r"0.9990234375, not 1"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, 0.5], tie_rtol=1.0), r"^tie_rtol must lie in \[0, 1\): it "
                                                                         r"is 1$"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, 0.5], tie_rtol=-1e-7), r"^tie_rtol must lie in \[0, 1\)"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, 0.5], tie_rtol=math.nan), r"^tie_rtol must lie in"),
    (TypeError, lambda: tarvolo.pvalue_level([0.5, 0.5], tie_rtol="1e-7"),
     r"^tie_rtol: must be a real number in \[0, 1\), not str '1e-7'$"),
    (ValueError, lambda: tarvolo.pvalue_level([[0.5, 0.5]]), r"^pmf: must be a 1-D array, not an array of shape"),
    (ValueError, lambda: tarvolo.pvalue_level(0.5), r"^pmf: must be a 1-D array, not a single number$"),
    (TypeError, lambda: tarvolo.pvalue_level(["a"]), r"^pmf: holds strings"),
    (TypeError, lambda: tarvolo.pvalue_level(None), r"^pmf: must be a real number or an array of them"),
    (ValueError, lambda: tarvolo.pvalue_level([1.0], "both"),
     r"^alternative: must be 'greater', 'less', 'two-sided' or 'two.sided', not 'both'$"),
    (ValueError, lambda: tarvolo.pvalue_level([1.0], "two_sided"), r"^alternative: must be 'greater', 'less', 'two-sided' or"),
    (TypeError, lambda: tarvolo.pvalue_level([1.0], None),
     r"^alternative: must be 'greater', 'less', 'two-sided' or 'two.sided', not NoneType None$"),
])
def test_pvalue_level_refuses(error, call, message):
    with pytest.raises(error, match=message):
        call()


def combined_by_enumeration(observed, nulls):
    """The exact sum of the probabilities of the combinations whose exact product of p-values is at
    most the observed product (ties included), with the count of those combinations."""
    bound = math.prod(Fraction(p) for p in observed)
    total, count = Fraction(0), 0
    for combination in itertools.product(*[list(zip(*null)) for null in nulls]):
        if math.prod(Fraction(p) for p, _ in combination) <= bound:
            total += math.prod(Fraction(q) for _, q in combination)
            count += 1
    return total, count


def two_sided(pmf):
    return tarvolo.pvalue_level(pmf, "two-sided")


# Tests of a handful of outcomes, as users combine them: one-sided and two-sided binomial tests,
# Fisher's exact tests (hypergeometric), and ties between products of their p-values.
COMBINATIONS = {
    "two fair binomial tests, ties": [tarvolo.pvalue_level(fair_binomial_pmf(6), "greater")] * 2,
    "three binomial tests": [tarvolo.pvalue_level(binomial_pmf(n, p), "greater")
                             for n, p in [(8, 0.3), (10, 0.5), (6, 0.2)]],
    "two-sided binomial tests": [two_sided(fair_binomial_pmf(8)), two_sided(binomial_pmf(7, 0.4))],
    "Fisher's exact tests": [two_sided(hypergeometric_pmf(*t)) for t in [(20, 7, 9), (15, 5, 6), (12, 6, 6)]],
    "binomial and Fisher's exact tests": [tarvolo.pvalue_level(binomial_pmf(9, 0.5), "less"),
                                          two_sided(hypergeometric_pmf(16, 8, 8)),
                                          tarvolo.pvalue_level(hypergeometric_pmf(14, 4, 7), "greater")],
}


@pytest.mark.parametrize("nulls", COMBINATIONS.values(), ids=COMBINATIONS.keys())
def test_combine_pvalues_is_the_exact_sum_by_enumeration(nulls):
    rng = np.random.default_rng(len(nulls))
    # Attainable p-values (the products tie with other combinations'), given exactly or a relative
    # 9e-8 off, as a test function's roundings leave them: both stand for the attainable ones.
    attainable = [[float(rng.choice(null.pvalues)) for null in nulls] for _ in range(8)]
    attainable += [[float(null.pvalues[0]) for null in nulls], [float(null.pvalues[-1]) for null in nulls]]
    n = len(nulls)
    for k, exactly in enumerate(attainable):
        observed = exactly if k % 2 else [p * (1 + rng.uniform(-9e-8, 9e-8)) for p in exactly]
        result = tarvolo.combine_pvalues(observed, nulls, tie_rtol=TIE_RTOL)
        exact, count = combined_by_enumeration(exactly, nulls)
        # Within meet's error bound (docs/cxx.md, "The sum and its error bound"): the weights are
        # probabilities, so the sum of the magnitudes is the sum itself.
        allowance = (n + 2) * Fraction(2)**-53 * exact + n * count * Fraction(2)**-1074
        assert abs(Fraction(result.pvalue) - exact) <= allowance, (observed, result, float(exact))
        statistic = 0.0
        for p in exactly:
            statistic = statistic - 2 * math.log(p)
        assert result.statistic == pytest.approx(statistic, rel=1e-14)
        assert result.exact and result.lower == result.pvalue == result.upper and result.method == "meet"
    # 1 stands for the largest attainable p-value, which the roundings of a pmf leave just below it.
    ones = tarvolo.combine_pvalues([1.0] * n, nulls, tie_rtol=TIE_RTOL)
    assert ones.pvalue == tarvolo.combine_pvalues(attainable[-1], nulls, tie_rtol=TIE_RTOL).pvalue


def dyadic_pmf(m):
    """m probabilities that add up to 1 exactly, powers of two: 1/2, 1/4, ..., 2**-(m-1), 2**-(m-1)."""
    return [math.ldexp(1.0, -min(k + 1, m - 1)) for k in range(m)] if m > 1 else [1.0]


# Tests whose p-values make at most 53 combinations, for probabilities that are powers of two.
FEW_COMBINATIONS = {
    "two fair binomial tests, ties": [tarvolo.pvalue_level(fair_binomial_pmf(6), "greater")] * 2,
    "two-sided binomial tests": [two_sided(fair_binomial_pmf(8)), two_sided(binomial_pmf(7, 0.4))],
    "Fisher's exact tests and a binomial test": [two_sided(hypergeometric_pmf(12, 6, 6)),
                                                 tarvolo.pvalue_level(fair_binomial_pmf(3), "less"),
                                                 two_sided(hypergeometric_pmf(8, 3, 4))],
}


@pytest.mark.parametrize("nulls", FEW_COMBINATIONS.values(), ids=FEW_COMBINATIONS.keys())
def test_combine_pvalues_counts_exactly_the_combinations_at_or_below_the_observed_product(nulls):
    # Probabilities that are powers of two, 2**-1 to 2**-(m - 1), each test's adding up to 1: the
    # probability products are powers of two from 2**-1 to 2**-(53 - 1) at most, so that the exact
    # sum of any of them is a double, and any combination counted wrongly shows but where another of
    # the same probability is counted wrongly the other way.
    weighted = [(null.pvalues, dyadic_pmf(len(null.pvalues))) for null in nulls]
    assert sum(len(null.pvalues) for null in nulls) <= 53
    rng = np.random.default_rng(2 * len(nulls))
    for _ in range(12):
        observed = [float(rng.choice(null.pvalues)) for null in nulls]
        exact, _ = combined_by_enumeration(observed, weighted)
        assert tarvolo.combine_pvalues(observed, weighted, tie_rtol=TIE_RTOL).pvalue == float(exact) == exact, observed


# Binomial tests (k successes in n trials of probability p) and Fisher's exact tests of 2x2 tables
# [[a, b], [c, d]], with their alternatives; their nulls from their exact pmfs rounded, or from
# scipy's frozen distributions, whose pmfs split equally likely outcomes in their last bits.
SCIPY_TESTS = {
    "binomial and Fisher's exact tests": ([(2, 12, Fraction(1, 2), "two-sided"), (3, 10, Fraction(3, 10), "less")],
                                          [((7, 2), (3, 8), "two-sided"), ((5, 1), (2, 6), "two-sided"),
                                           ((1, 5), (6, 2), "greater")], "rounded"),
    "five tables of margins 10, 20 and 15, 15": ([], [((x, 10 - x), (15 - x, 5 + x), "two-sided")
                                                      for x in (2, 3, 4, 6, 7)], "scipy"),
}


@pytest.mark.parametrize("binomial, tables, nulls_from", SCIPY_TESTS.values(), ids=SCIPY_TESTS.keys())
def test_observed_pvalues_as_scipys_test_functions_give_them(binomial, tables, nulls_from):
    stats = pytest.importorskip("scipy.stats")
    exact_pmfs, observed, outcomes, alternatives, frozen = [], [], [], [], []
    for k, n, p, alternative in binomial:
        exact_pmfs.append([math.comb(n, j) * p**j * (1 - p)**(n - j) for j in range(n + 1)])
        observed.append(stats.binomtest(k, n, float(p), alternative=alternative).pvalue)
        outcomes.append(k)
        alternatives.append(alternative)
        frozen.append(stats.binom(n, float(p)))
    for (a, b), (c, d), alternative in tables:
        row, column, total = a + b, a + c, a + b + c + d
        low, high = max(0, row + column - total), min(row, column)
        exact_pmfs.append([Fraction(math.comb(column, j) * math.comb(total - column, row - j), math.comb(total, row))
                           for j in range(low, high + 1)])
        observed.append(stats.fisher_exact([[a, b], [c, d]], alternative=alternative).pvalue)
        outcomes.append(a - low)
        alternatives.append(alternative)
        frozen.append(stats.hypergeom(total, row, column))

    def defined(pmf, i, alternative):
        """Outcome i's p-value by its definition, in exact rationals."""
        return sum(q for j, q in enumerate(pmf) if {"greater": j >= i, "less": j <= i,
                                                    "two-sided": q <= pmf[i]}[alternative])

    # scipy's p-values are the definitions' within 1e-12, but not all attainable doubles.
    exact_observed = [defined(pmf, i, a) for pmf, i, a in zip(exact_pmfs, outcomes, alternatives)]
    for p, exact in zip(observed, exact_observed):
        assert abs(Fraction(p) - exact) <= Fraction(1e-12) * exact
    if nulls_from == "rounded":
        nulls = [tarvolo.pvalue_level([float(q) for q in pmf], a, tie_rtol=TIE_RTOL)
                 for pmf, a in zip(exact_pmfs, alternatives)]
    else:
        nulls = [tarvolo.pvalue_level(f, a, tie_rtol=TIE_RTOL) for f, a in zip(frozen, alternatives)]
    assert any(p not in null.pvalues for p, null in zip(observed, nulls))
    # The combined p-value by the definition in exact rationals: every combination of outcomes whose
    # exact product of p-values is at most the observed one, ties included.
    bound = math.prod(exact_observed)
    attainable = [sorted(set(defined(pmf, i, a) for i in range(len(pmf)))) for pmf, a in zip(exact_pmfs, alternatives)]
    for values, null in zip(attainable, nulls):
        assert len(values) == len(null.pvalues)
    probability = [{v: sum(q for i, q in enumerate(pmf) if defined(pmf, i, a) == v) for v in values}
                   for pmf, a, values in zip(exact_pmfs, alternatives, attainable)]
    # Products by test, one test at a time: each distinct product with its probability.
    partial = {Fraction(1): Fraction(1)}
    for values, weights in zip(attainable, probability):
        grown = {}
        for product, weight in partial.items():
            for v in values:
                grown[product * v] = grown.get(product * v, Fraction(0)) + weight * weights[v]
        partial = grown
    expected = sum(weight for product, weight in partial.items() if product <= bound)
    for tie_rtol in (TIE_RTOL, 1e-9):
        result = tarvolo.combine_pvalues(observed, nulls, tie_rtol=tie_rtol)
        assert result.exact
        # The pmfs' roundings (a few units of 2**-53 each) move the sum by far less than 1e-12.
        assert abs(Fraction(result.pvalue) - expected) <= Fraction(1e-12) * expected, (result, float(expected))
    with pytest.raises(ValueError, match=r"^pvalues\[\d\]: the observed p-value [\d.e-]+ is none of the test's \d+ "
                                         r"attainable p-values within a relative 0; the nearest is [\d.e-]+$"):
        tarvolo.combine_pvalues(observed, nulls, tie_rtol=0.0)


def test_the_result_unpacks_as_scipys_and_pickles():
    fair = tarvolo.pvalue_level([0.25, 0.5, 0.25], alternative="greater")
    result = tarvolo.combine_pvalues(np.array([0.25, 0.75]), (fair, fair), tie_rtol=TIE_RTOL)
    statistic, pvalue = result
    assert isinstance(result, tuple) and len(result) == 2
    assert (statistic, pvalue) == (result.statistic, result.pvalue) and pvalue == 0.3125
    copy = pickle.loads(pickle.dumps(result))
    assert repr(copy) == repr(result) and copy.method == "meet" and copy.exact is True
    assert repr(result).startswith("CombinedPvalue(statistic=")


def test_threads_progress_and_memory_limits_are_passed_on():
    nulls = [tarvolo.pvalue_level(binomial_pmf(20, 0.5), "greater")] * 8
    observed = [float(null.pvalues[3]) for null in nulls]
    one = tarvolo.combine_pvalues(observed, nulls, threads=1)
    calls = []
    assert tarvolo.combine_pvalues(observed, nulls, threads=2, progress=lambda d, t: calls.append((d, t))) == one
    assert calls and calls[-1][0] == calls[-1][1] > 0
    with pytest.warns(tarvolo.MemoryLimitWarning):
        limited = tarvolo.combine_pvalues(observed, nulls, memory_limit=1)
    assert abs(limited.pvalue - one.pvalue) <= 1e-13 * one.pvalue


FAIR = tarvolo.pvalue_level([0.25, 0.5, 0.25], alternative="greater")


@pytest.mark.parametrize("error, call, message", [
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], method="stoufer"),
     r"^method: must be 'fisher', 'pearson', 'tippett', 'stouffer' or 'mudholkar_george', not 'stoufer'$"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], method=1), r"^method: must be 'fisher', .* not int 1$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5, 0.5], [FAIR]), r"^2 observed p-values but 1 null distributions$"),
    (ValueError, lambda: tarvolo.combine_pvalues([], []), r"^no tests to combine$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75, -0.5], [FAIR, FAIR]),
     r"^pvalues\[1\]: the observed p-value is -0.5; p-values must be finite and not negative$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.25, 0.55], [FAIR, FAIR]),
     r"^pvalues\[1\]: the observed p-value 0.55 is none of the test's 3 attainable p-values within a relative "
     r"1e-07; the nearest is 0.75$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.25 * (1 + 2e-7)], [FAIR]),
     r"^pvalues\[0\]: the observed p-value 0.25000005 is none of the test's 3 attainable p-values within a "
     r"relative 1e-07; the nearest is 0.25$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([0.5, 1.0], [0.5, 0.25, 0.25])]),
     r"^nulls\[0\]: 2 p-values but 3 probabilities$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([0.5, math.nan], [0.5, 0.5])]),
     r"^nulls\[0\], entry 1: the attainable p-value is NaN \(nan\); p-values lie in \[0, 1\]$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.3], [([0.3, 1], [-0.5, 1.5])]),
     r"^nulls\[0\], entry 0: the probability is -0.5; probabilities must be finite and not negative$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.3], [([0.3, 1], [0.5, math.nan])]),
     r"^nulls\[0\], entry 1: the probability is NaN \(nan\)"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75, 0.3], [FAIR, ([0.3, 1], [5, 5])]),
     r"^nulls\[1\]: the probabilities add up to 10, not 1"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([-0.5, 1], [0.5, 0.5])]),
     r"^nulls\[0\], entry 0: the attainable p-value is -0.5; p-values lie in \[0, 1\]$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([0.5, 2], [0.5, 0.5])]),
     r"^nulls\[0\], entry 1: the attainable p-value is 2; p-values lie in \[0, 1\]$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([], [])]),
     r"^nulls\[0\]: the null distribution has no attainable p-values$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.75], [FAIR], tie_rtol=1.5), r"^tie_rtol must lie in \[0, 1\): it is "
                                                                             r"1.5$"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], tie_rtol=None),
     r"^tie_rtol: must be a real number in \[0, 1\), not NoneType None$"),
    (ValueError, lambda: tarvolo.combine_pvalues([[0.5]], [FAIR]), r"^pvalues: must be a 1-D array"),
    (TypeError, lambda: tarvolo.combine_pvalues(["a"], [FAIR]), r"^pvalues: holds strings"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.5], 5), r"^nulls: must be a sequence of \(pvalues, "
                                                            r"probabilities\) pairs, one per test, not int 5$"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.5], [0.5]), r"^nulls\[0\]: must be a \(pvalues, probabilities\) "
                                                               r"pair, such as pvalue_level gives, not float 0.5$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([0.5], [0.5], [0.5])]),
     r"^nulls\[0\]: must be a \(pvalues, probabilities\) pair, not 3 entries$"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.5], [(["a"], [1.0])]), r"^nulls\[0\]\[0\]: holds strings"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], threads=0),
     r"^threads: must be a positive integer or None, not 0$"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], progress="yes"), r"^progress: must be True, False"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], memory_limit=0),
     r"^memory_limit: must be a positive number of bytes or None, not 0$"),
])
def test_combine_pvalues_refuses(error, call, message):
    with pytest.raises(error, match=message):
        call()
