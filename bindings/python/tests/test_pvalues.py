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


def level_by_definition(pmf, alternative):
    """Outcome i's p-value: the probabilities of the outcomes at least as extreme, added exactly and
    rounded once; outcomes of equal p-value merged, their probabilities added so."""
    n = len(pmf)
    extreme = {"greater": lambda i, j: j >= i, "less": lambda i, j: j <= i,
               "two-sided": lambda i, j: pmf[j] <= pmf[i]}[alternative]
    pvalues = [float(sum(Fraction(pmf[j]) for j in range(n) if extreme(i, j))) for i in range(n)]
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
    "zeros among the outcomes": [0.0, 0.25, 0.0, 0.5, 0.25, 0.0],
    "one outcome": [1.0],
    "unnormalised": [3.0, 1.0, 2.0],
}


@pytest.mark.parametrize("alternative", ["greater", "less", "two-sided"])
@pytest.mark.parametrize("pmf", PMFS.values(), ids=PMFS.keys())
def test_pvalue_level_is_the_definitions(pmf, alternative):
    level = tarvolo.pvalue_level(pmf, alternative=alternative)
    pvalues, probabilities = level
    assert isinstance(level, tarvolo.PvalueLevel) and level.pvalues is pvalues
    assert pvalues.dtype == probabilities.dtype == np.float64
    expected = level_by_definition(pmf, alternative)
    assert pvalues.tolist() == expected[0] and probabilities.tolist() == expected[1]


def test_two_sided_is_the_default_and_takes_array_likes():
    pmf = np.array(fair_binomial_pmf(6), dtype=np.float32)  # float32 converts without loss
    a, b = tarvolo.pvalue_level(pmf), tarvolo.pvalue_level(tuple(float(p) for p in pmf), "two-sided")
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
     r"^pmf: outcome 1 has probability -0.25; probabilities must be finite and not negative$"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, math.nan]), r"^pmf: outcome 1 has probability nan"),
    (ValueError, lambda: tarvolo.pvalue_level([0.5, math.inf]), r"^pmf: outcome 1 has probability inf"),
    (ValueError, lambda: tarvolo.pvalue_level([0.0, 0.0]), r"^pmf: every outcome has probability 0$"),
    (ValueError, lambda: tarvolo.pvalue_level([[0.5, 0.5]]), r"^pmf: must be a 1-D array, not an array of shape"),
    (ValueError, lambda: tarvolo.pvalue_level(0.5), r"^pmf: must be a 1-D array, not a single number$"),
    (TypeError, lambda: tarvolo.pvalue_level(["a"]), r"^pmf: holds strings"),
    (TypeError, lambda: tarvolo.pvalue_level(None), r"^pmf: must be a real number or an array of them"),
    (ValueError, lambda: tarvolo.pvalue_level([1.0], "both"),
     r"^alternative: must be 'greater', 'less' or 'two-sided', not 'both'$"),
    (ValueError, lambda: tarvolo.pvalue_level([1.0], "two_sided"), r"^alternative: must be 'greater', 'less' or"),
    (TypeError, lambda: tarvolo.pvalue_level([1.0], None),
     r"^alternative: must be 'greater', 'less' or 'two-sided', not NoneType None$"),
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
    # Attainable p-values (the products tie with other combinations'), and doubles between them.
    observations = [[float(rng.choice(null.pvalues)) for null in nulls] for _ in range(6)]
    observations += [[float(rng.uniform(0.01, 1)) for _ in nulls] for _ in range(2)]
    observations += [[float(null.pvalues[0]) for null in nulls], [1.0] * len(nulls)]
    n = len(nulls)
    for observed in observations:
        result = tarvolo.combine_pvalues(observed, nulls)
        exact, count = combined_by_enumeration(observed, nulls)
        # Within meet's error bound (docs/cxx.md, "The sum and its error bound"): the weights are
        # probabilities, so the sum of the magnitudes is the sum itself.
        allowance = (n + 2) * Fraction(2)**-53 * exact + n * count * Fraction(2)**-1074
        assert abs(Fraction(result.pvalue) - exact) <= allowance, (observed, result, float(exact))
        statistic = 0.0
        for p in observed:
            statistic = statistic - 2 * math.log(p)
        assert result.statistic == pytest.approx(statistic, rel=1e-14)
        assert result.exact and result.lower == result.pvalue == result.upper and result.method == "meet"


# Tests whose p-values make at most 53 combinations, for probabilities that are distinct powers of
# two over the combinations.
FEW_COMBINATIONS = {
    "two fair binomial tests, ties": [tarvolo.pvalue_level(fair_binomial_pmf(6), "greater")] * 2,
    "two-sided binomial tests": [two_sided(fair_binomial_pmf(8)), two_sided(binomial_pmf(7, 0.4))],
    "Fisher's exact tests and a binomial test": [two_sided(hypergeometric_pmf(12, 6, 6)),
                                                 tarvolo.pvalue_level(fair_binomial_pmf(3), "less"),
                                                 two_sided(hypergeometric_pmf(8, 3, 4))],
}


@pytest.mark.parametrize("nulls", FEW_COMBINATIONS.values(), ids=FEW_COMBINATIONS.keys())
def test_combine_pvalues_counts_exactly_the_combinations_at_or_below_the_observed_product(nulls):
    # Probabilities whose product over combination c (the last test fastest) is 2**(c - 60 n):
    # the exact sum of any of them is a double, and any combination counted wrongly shows.
    weights, stride = [None] * len(nulls), 1
    for i in reversed(range(len(nulls))):
        weights[i] = [math.ldexp(1.0, k * stride - 60) for k in range(len(nulls[i].pvalues))]
        stride *= len(nulls[i].pvalues)
    assert 20 < stride <= 53
    weighted = [(null.pvalues, w) for null, w in zip(nulls, weights)]
    rng = np.random.default_rng(2 * len(nulls))
    for _ in range(12):
        observed = [float(rng.choice(null.pvalues)) for null in nulls]
        exact, _ = combined_by_enumeration(observed, weighted)
        assert tarvolo.combine_pvalues(observed, weighted).pvalue == float(exact) == exact, observed


def test_the_result_unpacks_as_scipys_and_pickles():
    fair = tarvolo.pvalue_level([0.25, 0.5, 0.25], alternative="greater")
    result = tarvolo.combine_pvalues(np.array([0.25, 0.75]), (fair, fair))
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
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], method="stouffer"),
     r"^method: must be 'fisher', not 'stouffer'$"),
    (TypeError, lambda: tarvolo.combine_pvalues([0.5], [FAIR], method=1), r"^method: must be 'fisher', not int 1$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5, 0.5], [FAIR]), r"^2 observed p-values but 1 null distributions$"),
    (ValueError, lambda: tarvolo.combine_pvalues([], []), r"^no tests to combine$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5, -0.5], [FAIR, FAIR]),
     r"^level 1: the observed p-value is -0.5; p-values must be finite and not negative$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([0.5, 1.0], [0.5, 0.25, 0.25])]),
     r"^level 0: 2 p-values but 3 probabilities$"),
    (ValueError, lambda: tarvolo.combine_pvalues([0.5], [([0.5, math.nan], [0.5, 0.5])]),
     r"^level 0, item 1: the value is NaN"),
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
