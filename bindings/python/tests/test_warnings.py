"""Warnings: thresholds that the single-precision test cannot answer as asked, memory limits that move meet's split, and the kinds of bounds."""
import concurrent.futures
import math
import os
import pickle
import subprocess
import sys
import textwrap
import warnings
from fractions import Fraction

import numpy as np
import pytest

import tarvolo
from helpers import same_bits, skewed_levels
from tarvolo import _core

FLT_MIN, FLT_MAX = float(np.finfo(np.float32).tiny), float(np.finfo(np.float32).max)


def binomial_tests(tests, n):
    """Values 1/p and weights P(p) for independent binomial tests of n fair trials, p = P(X >= k):
    the product of the p-values is at most c where the product of the values is at least 1/c."""
    probabilities = [Fraction(math.comb(n, k), 2**n) for k in range(n + 1)]
    p_values = [sum(probabilities[k:]) for k in range(n + 1)]
    return [[float(1 / p) for p in p_values]] * tests, [[float(q) for q in probabilities]] * tests


# (values, weights, threshold, the sum where it is known): tables whose products reach beyond
# binary32's normal range, as users met them.
TINY = ([[1e-20, 1.0]] * 3, [[0.5, 0.5]] * 3, 1e-50, 1.0)
HUGE = ([[1e20, 1.0]] * 3, [[0.5, 0.5]] * 3, 1e50, 0.5)
FOUR_TESTS = (*binomial_tests(4, 40), 1 / 1e-47, None)  # combined p-value at most c = 1e-47

# The method of each route, and the route on one line: the warning must point at it.
ROUTES = {
    "LevelTable.prodsum": ("walk", lambda v, w, t, pool: tarvolo.LevelTable(v, w).prodsum(t, method="walk", comparison="single")),
    "tarvolo.prodsum": ("walk", lambda v, w, t, pool: tarvolo.prodsum(v, w, t, method="walk", comparison="single")),
    "meet": ("meet", lambda v, w, t, pool: tarvolo.LevelTable(v, w).prodsum(t, method="meet", comparison="single")),
    "an array of thresholds": ("walk", lambda v, w, t, pool: tarvolo.LevelTable(v, w).prodsum([t], method="walk", comparison="single")[0]),
    "walk on an executor": ("walk", lambda v, w, t, pool: tarvolo.LevelTable(v, w).prodsum(t, executor=pool, method="walk", comparison="single")),
    "meet on an executor": ("meet", lambda v, w, t, pool: tarvolo.prodsum(v, w, t, method="meet", executor=pool, comparison="single")),
}


@pytest.fixture(scope="module")
def pool():
    with concurrent.futures.ThreadPoolExecutor(2) as threads:
        yield threads


@pytest.mark.parametrize("method, route", ROUTES.values(), ids=ROUTES.keys())
@pytest.mark.parametrize("values, weights, threshold, known", [TINY, HUGE, FOUR_TESTS],
                         ids=["1e-50", "1e50", "four binomial tests at c = 1e-47"])
def test_thresholds_beyond_binary32s_normal_range_warn(method, route, values, weights, threshold, known,
                                                       pool):
    with pytest.warns(tarvolo.PrecisionWarning) as record:
        result = route(values, weights, threshold, pool)
    # One warning, the layer's own message, pointing at the caller's line.
    [warning] = record
    [(kind, message)] = _core.Plan(tarvolo.LevelTable(values, weights)._core, np.array([threshold]), None,
                                   _core.Method.walk, _core.Tail.upper, _core.Comparison.single, 0, 1, 1,
                                   False).warnings()
    assert kind == _core.WarningKind.precision and str(warning.message) == message
    assert "binary32's normal range" in message and "the exact comparison" in message
    assert (warning.filename, warning.lineno) == (__file__, route.__code__.co_firstlineno)
    # The sum as the single-precision test gives it, warning or not.
    if known is not None:
        assert result == known
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvolo.PrecisionWarning)
        assert same_bits(result, tarvolo.LevelTable(values, weights).prodsum(threshold, method=method, comparison="single"))


ORDINARY_THRESHOLDS = [0.0, -0.0, -1e-50, -1e50, FLT_MIN, 1e-30, 0.5, 1.0, 1e30, FLT_MAX, math.inf,
                       -math.inf, math.nan]


@pytest.mark.parametrize("method, route", ROUTES.values(), ids=ROUTES.keys())
def test_ordinary_thresholds_never_warn(method, route, pool):
    values, weights, _, _ = FOUR_TESTS
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for threshold in ORDINARY_THRESHOLDS:
            route(values, weights, threshold, pool)


def test_ordinary_sums_never_warn_under_w_error():
    code = textwrap.dedent("""
        import concurrent.futures
        import tarvolo

        values, weights = [[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]]
        thresholds = [10, 0, 1e-30, 1e30, float("nan")]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for method in ("walk", "meet"):
                for executor in (None, pool):
                    tarvolo.prodsum(values, weights, thresholds, method=method, executor=executor, comparison="single")
        print(tarvolo.prodsum(values, weights, 10, method="walk", comparison="single"), tarvolo.prodsum(values, weights, 10, method="meet", comparison="single"))
    """)
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], check=True, capture_output=True,
                         text=True)
    assert (out.stdout, out.stderr) == ("0.1875 0.1875\n", "")


# A meet that lists some levels of this table at 1e-3 without a limit.
SKEWED = skewed_levels(8, 12, seed=5)


@pytest.mark.parametrize("executor", [False, True], ids=["here", "on an executor"])
def test_a_memory_limit_that_moves_meets_split_warns(executor, pool):
    table = tarvolo.LevelTable(*SKEWED)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        unlimited = table.prodsum(1e-3, method="meet", comparison="single")
    with pytest.warns(tarvolo.MemoryLimitWarning) as record:
        limited = table.prodsum(1e-3, method="meet", memory_limit=1, executor=pool if executor else None, comparison="single")
    [warning] = record
    message = str(warning.message)
    assert message.startswith("the memory limit of 1 bytes moves meet's split for the threshold 0.001")
    assert "last bits may differ" in message and warning.filename == __file__
    # Another order of the same additions.
    magnitudes = tarvolo.LevelTable(SKEWED[0], [np.abs(w) for w in SKEWED[1]]).prodsum(1e-3, method="walk", comparison="single")
    assert abs(limited - unlimited) <= 1e-13 * magnitudes


@pytest.mark.parametrize("values, weights, memory_limit", [
    (*SKEWED, 1 << 30),  # the size that meet takes without a limit
    ([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]], 1),  # summed leaf by leaf, unlisted
], ids=["the default size", "a table of few nodes"])
def test_a_memory_limit_that_leaves_the_split_as_it_is_does_not_warn(values, weights, memory_limit):
    table = tarvolo.LevelTable(values, weights)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert same_bits(table.prodsum(1e-3, method="meet", memory_limit=memory_limit, comparison="single"),
                         table.prodsum(1e-3, method="meet", comparison="single"))


# A meet on a skewed 12 x 20 table lists about 640 MB of lower combinations without a limit. In
# a child limited to 1 GB of address space before numpy starts its threads (and numpy kept to
# one), this machine has room for less: meet walks more levels, lists fewer, and says so.
ADDRESS_LIMITED = textwrap.dedent("""
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (10**9, 10**9))
    import pickle, sys, warnings

    table = pickle.load(sys.stdin.buffer)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = table.prodsum(1e-4, method="meet", threads=2, comparison="single")
    print(result.hex(), *[w.category.__name__ for w in record])
""")


def test_meet_under_an_address_space_limit_lists_less_and_warns():
    rng = np.random.default_rng(0)
    table = tarvolo.LevelTable([np.exp(-6 * rng.random(20) ** 2) for _ in range(12)],
                               [rng.random(20) for _ in range(12)])
    out = subprocess.run([sys.executable, "-c", ADDRESS_LIMITED], input=pickle.dumps(table), check=True,
                         capture_output=True, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"}).stdout
    limited, *categories = out.decode().split()
    assert categories == ["MemoryLimitWarning"]
    # Weights of one sign: the sum is the scale of meet's error bound.
    unlimited = table.prodsum(1e-4, method="meet", comparison="single")
    assert abs(float.fromhex(limited) - unlimited) <= 1e-13 * unlimited


@pytest.mark.parametrize("kind, category", [
    (_core.WarningKind.precision, tarvolo.PrecisionWarning),
    (_core.WarningKind.memory, tarvolo.MemoryLimitWarning),
    (_core.WarningKind.convergence, tarvolo.ConvergenceWarning),
    (_core.WarningKind.bounds, tarvolo.BoundsWarning),
])
def test_each_kind_of_the_layers_warnings_has_its_category(kind, category):
    from tarvolo._warnings import issue

    assert issubclass(category, UserWarning)
    with pytest.warns(category, match="^the layer's words$") as record:
        issue([(kind, "the layer's words")], stacklevel=1)
    assert len(record) == 1 and record[0].category is category and record[0].filename == __file__


def test_a_threshold_that_underflowed_warns_naming_combine_pvalues():
    # A thousand p-values of 0.25 multiply to 0.0: the lower tail at 0.0 is only the
    # products that are 0, and says so; the exact product is combine_pvalues' to compare.
    table = tarvolo.LevelTable([[1.0, 0.25]] * 1000, [[0.5, 0.5]] * 1000)
    observed = [0.25] * 1000
    with pytest.warns(tarvolo.PrecisionWarning, match="below binary64's normal range .* combine_pvalues"):
        assert table.prodsum(math.prod(observed), tail="lower", comparison="exact") == 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table.prodsum(1e-300, tail="lower", comparison="exact")
        tarvolo.LevelTable([[1.0, 0.25]] * 10, [[0.5, 0.5]] * 10).prodsum(0.0, tail="lower", comparison="exact")
