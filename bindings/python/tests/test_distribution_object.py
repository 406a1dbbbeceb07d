"""The distribution objects of level and score tables against scipy.stats' frozen discrete distributions, and their tails where they are tiny."""
import math
import pickle
import warnings

import numpy as np
import pytest

import tarvolo

stats = pytest.importorskip("scipy.stats")

# scipy's numbers are rounded: matched within this relative tolerance (and
# as many units absolutely near 0), never by bits.  Every weight below is
# a small dyadic number, so that both sides' sums are exact or nearly so.
RTOL = 1e-13

METHODS_OF_X = ("pmf", "logpmf", "cdf", "logcdf", "sf", "logsf")
METHODS_OF_Q = ("ppf", "isf")


def level_binomial(n, p):
    """X = 2^K for K ~ Binomial(n, p): each trial's product 2 with weight p, or 1."""
    return tarvolo.LevelTable([[2.0, 1.0]] * n, [[p, 1 - p]] * n)


def score_binomial(n, p):
    return tarvolo.ScoreTable([[0.0, 1.0]] * n, [[1 - p, p]] * n)


# Small distributions as tables: (what, the table's distribution, the
# points and probabilities scipy is given).
def small_cases():
    cases = []
    lv = tarvolo.LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
    d = lv.distribution(threads=1)
    cases.append(("level table of three levels", d, d.products, d.weights))
    # Weights that do not add up to 1: the object normalises, scipy gets
    # the normalised ones (exact: the total is a power of two).
    lv = tarvolo.LevelTable([[0.5, 0.25, 0.125], [1, 0.5]], [[3, 1, 4], [6, 2]])
    d = lv.distribution(threads=1)
    cases.append(("level table of weights adding up to 64", d, d.products, d.weights / 64))
    sc = tarvolo.ScoreTable([[0, 1, 2.5], [-1, 0.5]], [[1, 2, 1], [3, 1]])
    d = sc.distribution(threads=1)
    cases.append(("score table of weights adding up to 16", d, d.scores, d.weights / 16))
    d = sc.distribution(threads=1, log=True)
    cases.append(("the same in logarithms", d, d.scores, np.exp(d.weights) / 16))
    d = score_binomial(6, 0.25).distribution(threads=1)
    cases.append(("binomial(6, 1/4) scores", d, d.scores, d.weights))
    return cases


def probes(points):
    """Every point, midpoints and points beyond both ends, the infinities, -0.0 and NaN."""
    points = np.asarray(points)
    mids = (points[1:] + points[:-1]) / 2
    return np.concatenate([points, mids, [points[0] - 1, points[-1] + 1, -np.inf, np.inf, np.nan, -0.0]])


def assert_close(got, expected, what):
    got, expected = np.asarray(got, dtype=float), np.asarray(expected, dtype=float)
    assert got.shape == expected.shape, what
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected), err_msg=what)
    np.testing.assert_array_equal(np.isinf(got) & (got < 0), np.isinf(expected) & (expected < 0), err_msg=what)
    finite = np.isfinite(expected)
    np.testing.assert_allclose(got[finite], expected[finite], rtol=RTOL, atol=RTOL, err_msg=what)


@pytest.mark.parametrize("what, d, points, probabilities", small_cases(), ids=lambda c: c if isinstance(c, str) else "")
def test_small_distributions_as_scipy_gives_them(what, d, points, probabilities):
    reference = stats.rv_discrete(values=(points, probabilities))
    x = probes(points)
    for name in METHODS_OF_X:
        with np.errstate(divide="ignore"):
            expected = getattr(reference, name)(x)
        assert_close(getattr(d, name)(x), expected, f"{what}: {name}")
    # Quantiles at the cdf's and sf's own values, where a tie decides (but
    # for weights given as logarithms, whose exponentials are not exact),
    # between them, at 0 and 1, outside [0, 1] and NaN.
    cdf = np.cumsum(probabilities)
    ties = [] if d.log else [cdf, 1 - cdf]
    q = np.concatenate(ties + [cdf - 1e-3, [0, 1, 1e-300, 1 - 1e-16, -0.5, 1.5, np.nan, 0.5]])
    for name in METHODS_OF_Q:
        assert_close(getattr(d, name)(q), getattr(reference, name)(q), f"{what}: {name}")
    for name in ("mean", "var", "std", "median"):
        assert_close(getattr(d, name)(), getattr(reference, name)(), f"{what}: {name}")
    # support is the points here; scipy's support() gives its ends.
    assert (d.support[0], d.support[-1]) == reference.support()


def test_shapes_and_scalars_as_scipy_gives_them():
    d = score_binomial(4, 0.5).distribution(threads=1)
    reference = stats.binom(4, 0.5)
    for name in METHODS_OF_X + METHODS_OF_Q:
        for x in (0.5, [[0.25, 0.75]], np.float32(0.5), 1, np.array([[[0.5]]])):
            got, expected = getattr(d, name)(x), getattr(reference, name)(x)
            assert type(got) is type(expected) and np.shape(got) == np.shape(expected), (name, x)
    with pytest.raises(TypeError, match="^x: "):
        d.cdf("one")
    with pytest.raises(TypeError, match="^q: "):
        d.ppf([None])


# Binomial(1000, 0.37)'s weights below 1e-308 warn, as doubles: the test
# reads logarithms there, and the doubles only where they hold their bits.
@pytest.mark.filterwarnings("ignore::tarvolo.PrecisionWarning")
@pytest.mark.parametrize("n, p", [(40, 0.5), (300, 0.1), (1000, 0.37)])
def test_binomials_of_both_kinds_against_scipys_binom(n, p):
    reference = stats.binom(n, p)
    k = np.arange(-1, n + 2, dtype=float)
    scores = score_binomial(n, p).distribution(threads=2)
    logs = score_binomial(n, p).distribution(threads=2, log=True)
    products = level_binomial(n, p).distribution(threads=2)
    # Merge's weights (n steps) and the tails' sums (2n more): within
    # about 3n units of 2^-53; scipy's own few units.
    rtol = 4 * n * 2.0**-53 + 1e-13
    with np.errstate(divide="ignore"):
        for d, x in ((scores, k), (logs, k), (products, np.exp2(k))):
            for name in METHODS_OF_X:
                expected = getattr(reference, name)(k)
                got = getattr(d, name)(x)
                # scipy's values below 1e-300 and their logarithms lose
                # their bits; compare where they hold them.
                # held them; a logarithm near 0 (a tail near 1) is
                # scipy's to a few units absolutely, ours far closer.
                held = np.abs(getattr(reference, name.replace("log", ""))(k)) > 1e-280
                atol = 1e-14 if name.startswith("log") else 0
                np.testing.assert_allclose(got[held], expected[held], rtol=rtol, atol=atol, err_msg=name)
            q = np.array([0, 1e-12, 0.01, 0.3, 0.5, 0.9, 1 - 1e-9, 1])
            for name in METHODS_OF_Q:
                expected = getattr(reference, name)(q)
                if d is products:
                    # 2^k for k, but the least point less 1 where scipy gives -1.
                    expected = np.where(expected < 0, d.support[0] - 1, np.exp2(expected))
                np.testing.assert_array_equal(getattr(d, name)(q), expected, err_msg=name)
            np.testing.assert_allclose([scores.mean(), scores.var(), scores.std()],
                                       [reference.mean(), reference.var(), reference.std()], rtol=1e-13)


def test_tails_far_below_binary64_in_logarithms():
    # A fair coin tossed 3000 times: P(X <= 0) = P(X >= 3000) = 2^-3000.
    n = 3000
    d = score_binomial(n, 0.5).distribution(threads=2, log=True)
    tiny = -n * math.log(2)
    assert d.logcdf(0) == pytest.approx(tiny, rel=1e-12)
    assert d.logsf(n - 1) == pytest.approx(tiny, rel=1e-12)
    assert d.logpmf(n) == pytest.approx(tiny, rel=1e-12)
    assert d.logcdf(1) == pytest.approx(tiny + math.log(n + 1), rel=1e-12)
    assert d.cdf(0) == 0 and d.sf(n - 1) == 0 and d.cdf(n) == 1
    # log P(X > 0) = ln(1 - 2^-3000) = -2^-3000: 0 to binary64, but no NaN.
    assert d.logsf(0) == 0 and d.logcdf(n - 1) == 0
    # Weights, not logarithms: P(X <= 0) = 2^-1100 underflows as a double,
    # but its logarithm, from the same sum, holds it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvolo.PrecisionWarning)
        d = score_binomial(1100, 0.5).distribution(threads=2)
    assert d.logcdf(0) == -math.inf  # its weight underflowed to 0 in the table's distribution
    d = score_binomial(1000, 0.5).distribution(threads=2)
    assert d.cdf(0) == pytest.approx(2.0**-1000, rel=1e-12) and d.sf(999) == pytest.approx(2.0**-1000, rel=1e-12)
    assert d.logsf(999) == pytest.approx(-1000 * math.log(2), rel=1e-14)
    # The upper tail summed from the top: 1 - cdf would be 0 there.
    assert d.sf(990) == pytest.approx(sum(math.comb(1000, j) for j in range(991, 1001)) * 2.0**-1000, rel=1e-12)


def test_weights_that_do_not_add_up_to_one_are_normalised():
    base = score_binomial(5, 0.5).distribution(threads=1)
    scaled = tarvolo.ScoreTable([[0.0, 1.0]] * 5, [[3.0, 3.0]] * 5).distribution(threads=1)
    assert scaled.total == 6.0**5 and base.total == 1.0
    assert scaled.log_total == pytest.approx(5 * math.log(6), rel=1e-15)
    np.testing.assert_array_equal(scaled.weights, base.weights * 6.0**5)  # kept as given
    for name in METHODS_OF_X:
        np.testing.assert_allclose(getattr(scaled, name)(np.arange(-1, 7)), getattr(base, name)(np.arange(-1, 7)),
                                   rtol=1e-15)
    # Far past binary64: the total only in logarithms.
    huge = tarvolo.ScoreTable([[0.0, 1.0]] * 4, [[1e300, 1e300]] * 4).distribution(threads=1, log=True)
    assert huge.total == math.inf and huge.log_total == pytest.approx(4 * math.log(2e300), rel=1e-15)
    assert huge.cdf(1) == pytest.approx(5 / 16, rel=1e-14)


def test_exact_sums_decide_against_their_nearest_doubles():
    # Sums 0, 1, 1e20 and 1e20 + 1: the last two have one nearest double,
    # and P(X <= 1e20) counts only the first of them.
    d = tarvolo.ScoreTable([[1e20, 0], [1, 0]], [[1, 1], [1, 1]]).distribution(threads=1)
    assert d.scores.tolist() == [0, 1, 1e20, 1e20]
    assert d.parts[d.parts_first[3]:d.parts_first[4]].tolist() == [1e20, 1]
    assert d.cdf(1e20) == 0.75 and d.sf(1e20) == 0.25 and d.pmf(1e20) == 0.25
    assert d.cdf(np.nextafter(1e20, np.inf)) == 1 and d.pmf(np.nextafter(1e20, np.inf)) == 0
    assert d.cdf(np.nextafter(1e20, 0)) == 0.5
    assert d.ppf(0.8) == 1e20 and d.isf(0.1) == 1e20
    # A sum just below its nearest double is at most it.
    below = tarvolo.ScoreTable([[1e20, 0], [-1, 0]], [[1, 1], [1, 1]]).distribution(threads=1)
    assert below.scores.tolist() == [-1, 0, 1e20, 1e20]
    assert below.cdf(1e20) == 1 and below.pmf(1e20) == 0.25 and below.cdf(np.nextafter(1e20, 0)) == 0.5


def test_no_probabilities_without_a_positive_total():
    zero = tarvolo.LevelTable([[1.0, 2.0]], [[0.0, 0.0]]).distribution(threads=1)
    with pytest.warns(tarvolo.PrecisionWarning, match="add up to 0") as record:
        assert np.isnan(zero.cdf(1.0))
    assert record[0].filename == __file__  # at the caller's line
    with pytest.warns(tarvolo.PrecisionWarning, match="add up to 0") as record:
        back = pickle.loads(pickle.dumps(zero))
        assert back.total == 0 and np.isnan(back.ppf(0.5))
    assert record[0].filename == __file__
    for name in METHODS_OF_X + METHODS_OF_Q:
        assert np.isnan(getattr(zero, name)([0.5, 1.0])).all(), name
    assert np.isnan(zero.mean()) and np.isnan(zero.var())
    empty = tarvolo.LevelTable([[1.0], []], [[1.0], []]).distribution(threads=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isnan(empty.pmf(1.0)) and np.isnan(empty.ppf(0.5)) and empty.total == 0


def test_the_pair_callers_read_as_before():
    t = tarvolo.LevelTable([[3, 2], [2, 1]], [[0.5, 0.5], [0.25, 0.75]])
    d = t.distribution(threads=1)
    products, weights = d
    assert products is d.products is d.support is d[0] and weights is d.weights is d[1] and len(d) == 2
    assert isinstance(d, tarvolo.Distribution) and isinstance(d, tarvolo.DiscreteDistribution)
    assert repr(d).startswith("Distribution(products=array([2., 3., 4., 6.]), weights=array(")
    s = score_binomial(2, 0.5).distribution(threads=1, log=True)
    scores, logs = s
    assert isinstance(s, tarvolo.ScoreDistribution) and s.log and scores is s.scores and logs is s.weights
    assert repr(s).endswith(", log=True)")
    # Pickled with what it has computed, and back.
    d.cdf(4)
    for original in (d, s):
        back = pickle.loads(pickle.dumps(original))
        assert type(back) is type(original) and back.log == original.log
        np.testing.assert_array_equal(back.support, original.support)
        assert back.cdf(4) == original.cdf(4) and back.mean() == original.mean()
