"""Discrete tests' attainable p-values, and their p-values combined exactly by each of scipy.stats.combine_pvalues' methods."""
from __future__ import annotations

import math
from typing import Any, Literal, NamedTuple, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core, _options
from ._convert import float64_vector
from ._options import Alternative, Progress
from ._warnings import issue

#: The ways of combining p-values that combine_pvalues takes.
CombinationMethod = Literal["fisher", "pearson", "tippett", "stouffer", "mudholkar_george"]


class PvalueLevel(NamedTuple):
    """A discrete test's attainable p-values, ascending and distinct, and the probabilities under its
    null hypothesis that it takes them."""

    pvalues: NDArray[np.float64]
    probabilities: NDArray[np.float64]


def _enumerated_pmf(frozen: Any) -> NDArray[np.float64]:
    """The pmf of a frozen discrete scipy.stats distribution over its whole ordered support."""
    import scipy.stats

    dist = getattr(frozen, "dist", None)
    if isinstance(frozen, scipy.stats.rv_discrete):
        raise TypeError(f"pmf: {frozen.name} is a family of distributions; freeze it with its "
                        f"parameters, as scipy.stats.{frozen.name}(...)")
    if isinstance(dist, scipy.stats.rv_continuous):
        raise TypeError(f"pmf: must be a discrete distribution, not the continuous {dist.name}")
    if not isinstance(dist, scipy.stats.rv_discrete):
        raise TypeError(f"pmf: must be a probability vector or a frozen discrete scipy.stats "
                        f"distribution, not {type(frozen).__name__}")
    if hasattr(dist, "xk"):
        # A distribution made from values: its support is those values.
        support: NDArray[Any] = np.sort(np.asarray(dist.xk))
    else:
        low, high = frozen.support()
        if not (math.isfinite(low) and math.isfinite(high)):
            raise ValueError(f"pmf: {dist.name}'s support, from {low} to {high}, is infinite; pass "
                             f"its pmf over a truncated support instead, as "
                             f"dist.pmf(np.arange(a, b + 1)) for outcomes a to b that hold all but "
                             f"2**-50 per outcome of its probability")
        support = np.arange(int(low), int(high) + 1)
    return float64_vector(frozen.pmf(support), "pmf")


def _real(x: Any, name: str, what: str) -> float:
    """A real number as a double: TypeError for anything else (a bool too); its range is the
    layer's to check."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name}: must be a real number {what}, not {type(x).__name__} {x!r}")
    return float(x)


def _tie_rtol(x: Any) -> float:
    return _real(x, "tie_rtol", "in [0, 1)")


def pvalue_level(pmf: Any, alternative: Alternative = "two-sided", *,
                 tie_rtol: float = _core.DEFAULT_TIE_RTOL) -> PvalueLevel:
    """A discrete test's attainable p-values and their probabilities under its null hypothesis.

    Parameters
    ----------
    pmf : array_like or frozen discrete scipy.stats distribution
        The probabilities under the null hypothesis of the test
        statistic's outcomes, in the order of its support, or a frozen
        discrete distribution such as ``scipy.stats.binom(20, 0.5)``,
        whose pmf is taken over its whole support (scipy is imported
        only for these). Each probability is finite and not negative,
        and their exact total differs from 1 by at most 2**-50 (about
        8.9e-16) per outcome: the roundings of scipy's and R's pmfs, not
        counts, nor a pmf truncated where its tail matters. An infinite
        support is refused: pass the pmf over a truncated one that holds
        all but that slack of the probability.
    alternative : {'two-sided', 'greater', 'less', 'two.sided'}, optional
        Which outcomes the p-value of outcome i counts as at least as
        extreme as i: those at or above it (``'greater'``), at or below
        it (``'less'``), or, the default, those whose probability is at
        most its own times ``1 + tie_rtol`` (``'two-sided'``, as
        ``scipy.stats.binomtest`` and R's ``fisher.test`` count them).
        R's spelling ``'two.sided'`` is taken too.
    tie_rtol : float, optional
        The relative tolerance, in [0, 1), within which two-sided
        p-values count probabilities as equal: outcomes meant to be
        equally likely differ in the last bits of a computed pmf. 0
        compares them exactly.

    Returns
    -------
    PvalueLevel
        ``(pvalues, probabilities)``: float64 arrays of the distinct
        attainable p-values, ascending, and the probability of each, the
        probabilities of outcomes of equal p-value summed. Each sum is
        exact, rounded once; a p-value above 1, from a pmf whose
        roundings add up to more, is 1.

    Raises
    ------
    TypeError
        For a pmf that is not real numbers, a scipy distribution that
        is not frozen or not discrete, an `alternative` that is not a
        string, and a `tie_rtol` that is not a real number.
    ValueError
        For a pmf that is not 1-D, has no outcomes, an entry that is
        negative or not finite (naming it), or a total other than 1; for
        an infinite support; for another `alternative`; and for a
        `tie_rtol` outside [0, 1).

    Notes
    -----
    An exact sum rounded once is what ``math.fsum`` gives, so that
    ``math.fsum(pmf[k:])`` is the p-value of outcome k for
    ``'greater'``, bit for bit. `combine_pvalues` takes the p-values
    that test functions give, a few roundings off these, as well.

    Examples
    --------
    >>> pvalue_level([0.25, 0.5, 0.25], alternative="greater")
    PvalueLevel(pvalues=array([0.25, 0.75, 1.  ]), probabilities=array([0.25, 0.5 , 0.25]))
    >>> pvalue_level([0.25, 0.5, 0.25])
    PvalueLevel(pvalues=array([0.5, 1. ]), probabilities=array([0.5, 0.5]))
    """
    side = _options.choice(alternative, "alternative", Alternative, _core.Alternative)
    rtol = _tie_rtol(tie_rtol)
    if type(pmf).__module__.split(".")[0] == "scipy":
        probabilities = _enumerated_pmf(pmf)
    else:
        probabilities = float64_vector(pmf, "pmf")
    return PvalueLevel(*_core.pvalue_level(probabilities, side, rtol))


class _StatisticAndPvalue(NamedTuple):
    statistic: float
    pvalue: float


class CombinedPvalue(_StatisticAndPvalue):
    """A combination of discrete tests' p-values: ``(statistic, pvalue)``, and how it was found.

    Unpacks as ``statistic, pvalue``, as scipy.stats' results do.

    Attributes
    ----------
    statistic : float
        The combination's statistic as ``scipy.stats.combine_pvalues``
        defines it, of the attainable p-values that the observed ones
        stand for: ``-2 * sum(log(p_i))`` (fisher), ``2 *
        sum(log1p(-p_i))`` (pearson), ``min(p_i)`` (tippett), ``sum(w_i *
        Z_i) / sqrt(sum(w_i**2))`` with ``Z_i = norm.isf(p_i)``
        (stouffer), ``-sum(log(p_i)) + sum(log1p(-p_i))``
        (mudholkar_george).
    pvalue : float
        The combined p-value: the sum where it is exact, else the upper
        end of its bounds (a conservative p-value).
    lower, upper : float
        Bounds on the combined p-value; both equal `pvalue` where it is
        exact.
    exact : bool
        Whether `pvalue` is the exact sum (for tippett: its closed form,
        within a relative 2**-49).
    method : str
        The layer's method that summed it: ``'meet'``, ``'merge'``,
        ``'closed_form'`` (tippett) or ``'bounds'``.
    """

    lower: float
    upper: float
    exact: bool
    method: str

    def __new__(cls, statistic: float, pvalue: float, lower: float, upper: float, exact: bool,
                method: str) -> "CombinedPvalue":
        self = super().__new__(cls, statistic, pvalue)
        self.lower, self.upper, self.exact, self.method = lower, upper, exact, method
        return self

    def __reduce__(self) -> tuple[type["CombinedPvalue"], tuple[float, float, float, float, bool, str]]:
        return type(self), (self.statistic, self.pvalue, self.lower, self.upper, self.exact,
                            self.method)

    def __repr__(self) -> str:
        return (f"CombinedPvalue(statistic={self.statistic!r}, pvalue={self.pvalue!r}, "
                f"lower={self.lower!r}, upper={self.upper!r}, exact={self.exact!r}, "
                f"method={self.method!r})")


def _nulls(nulls: Any) -> list[tuple[NDArray[np.float64], NDArray[np.float64]]]:
    expected = "must be a sequence of (pvalues, probabilities) pairs, one per test"
    if isinstance(nulls, (str, bytes)) or not hasattr(nulls, "__iter__"):
        raise TypeError(f"nulls: {expected}, not {type(nulls).__name__} {nulls!r}")
    out = []
    for i, pair in enumerate(nulls):
        if isinstance(pair, (str, bytes)) or not hasattr(pair, "__len__"):
            raise TypeError(f"nulls[{i}]: must be a (pvalues, probabilities) pair, such as "
                            f"pvalue_level gives, not {type(pair).__name__} {pair!r}")
        if len(pair) != 2:
            raise ValueError(f"nulls[{i}]: must be a (pvalues, probabilities) pair, not "
                             f"{len(pair)} entries")
        out.append((float64_vector(pair[0], f"nulls[{i}][0]"),
                    float64_vector(pair[1], f"nulls[{i}][1]")))
    return out


def combine_pvalues(pvalues: ArrayLike, nulls: Sequence[Any], method: CombinationMethod = "fisher",
                    weights: Optional[ArrayLike] = None, *, tie_rtol: float = _core.DEFAULT_TIE_RTOL,
                    rtol: float = 1e-2, max_seconds: float = 60.0, threads: Optional[int] = None,
                    progress: Progress = False, memory_limit: Optional[int] = None) -> CombinedPvalue:
    """The exact p-value of independent discrete tests combined by one of scipy's statistics.

    The probability, under the null hypotheses of the tests, that the
    combined statistic is at least as extreme as the observed one, ties
    included: ``scipy.stats.combine_pvalues``' methods for discrete
    tests, where the continuous laws that scipy assumes (chi-squared,
    normal, beta, t) do not hold.

    Parameters
    ----------
    pvalues : array_like
        The observed p-value of each test, 1-D, as its test function
        gives it (``scipy.stats.binomtest(...).pvalue``,
        ``scipy.stats.fisher_exact(...).pvalue``, or a sum of the pmf):
        each stands for the attainable p-value of its test nearest it
        within a relative `tie_rtol`, and one that is none of them is
        refused, naming the test and the nearest attainable p-value.
    nulls : sequence of (pvalues, probabilities) pairs
        One per test, in the order of `pvalues`: the test's attainable
        p-values, in [0, 1], and their probabilities under its null
        hypothesis, a pmf as `pvalue_level` takes one; as
        `pvalue_level` gives them.
    method : {'fisher', 'pearson', 'tippett', 'stouffer', 'mudholkar_george'}, optional
        The statistic, as ``scipy.stats.combine_pvalues`` defines it (see
        `CombinedPvalue.statistic`); extreme is large for fisher,
        stouffer and mudholkar_george, small for tippett, and near 0
        (from small p-values) for pearson, whose statistic is scipy's
        ``2 * sum(log1p(-p_i))``, at most 0.
    weights : array_like, optional
        Stouffer's weights, one per test, finite, not negative and not
        all 0 (None: all 1); refused for the other methods, as scipy
        refuses them. scipy takes negative weights too; a discrete
        test's p-value of 1, which it takes with a probability above 0,
        would then make the statistic infinite.
    tie_rtol : float, optional
        The relative tolerance, in [0, 1), within which an observed
        p-value ``p`` stands for an attainable one ``v``:
        ``abs(p - v) <= tie_rtol * max(p, v)``. The default, 1e-7, is
        that of R's ``fisher.test``; 0 takes only the attainable doubles
        themselves, and compares every statistic exactly (see Notes).
    rtol : float, optional
        Where no exact method finishes within `max_seconds`, certified
        bounds within this relative distance of each other, in (0, 1),
        bracket the p-value instead.
    max_seconds : float, optional
        The most time, in seconds of one core by the layer's estimate,
        that an exact sum may take before the bounds stand in for it; 0
        or more (``math.inf``: always exact).
    threads : int, optional
        Threads to sum on; None means every processor this process may
        run on, and no more than those are started.
    progress : bool or callable, optional
        As for `LevelTable.prodsum`.
    memory_limit : int, optional
        The most bytes that the sum's lists or states may take, as for
        `LevelTable.prodsum` with ``method='meet'``.

    Returns
    -------
    CombinedPvalue
        Unpacks as ``(statistic, pvalue)``; its attributes `lower`,
        `upper`, `exact` and `method` say how the p-value was found.

    Raises
    ------
    TypeError
        For arguments of the wrong type: p-values or weights that are
        not real numbers, `nulls` that is not a sequence of pairs, a
        `method` that is not a string, a `tie_rtol`, `rtol`,
        `max_seconds` or an option of the wrong type.
    ValueError
        For wrong values: another `method`, not as many `nulls` (or
        weights) as p-values, weights for a method other than
        stouffer, a weight that is negative or not finite
        (``weights[i]: ...``) or weights all 0, an observed p-value that
        is negative, not finite or none of its test's attainable
        p-values within `tie_rtol` (``pvalues[i]: ...``), a null whose
        p-values and probabilities differ in length, whose p-values lie
        outside [0, 1], whose probabilities are not a pmf, or whose
        p-value of positive probability makes the statistic infinite
        where it is extreme (p = 0 for stouffer and mudholkar_george)
        (``nulls[i]: ...``, with the entry at fault), and a `tie_rtol`,
        `rtol` or `max_seconds` out of range.
    KeyboardInterrupt
        On Ctrl-C; the threads have stopped.

    Warns
    -----
    MemoryLimitWarning
        Where `memory_limit`, or this machine's memory, moves the split
        of the sum away from the one it takes on every machine.
    BoundsWarning
        Where no exact method reaches the sum in time and certified
        bounds bracket it instead: `pvalue` is then their upper end (a
        conservative p-value), ``exact`` is False and ``method`` is
        ``'bounds'``.

    Notes
    -----
    fisher sums the combinations of the tests' attainable p-values
    whose exact product is at most the observed product, of the
    products of their probabilities: a lower tail of a level table with
    one level per test, compared exactly (`LevelTable.prodsum`,
    ``comparison='exact'``). pearson, stouffer and mudholkar_george sum
    the upper tail of a `ScoreTable` with one level per test, whose
    scores are the statistic's terms of the test's attainable p-values
    (``log1p(-p)``, ``w * norm.isf(p)``, ``log1p(-p) - log(p)``): each
    term is a double computed once (``norm.isf`` by Wichura's AS241,
    within a few units in the last place), and the sums compared are the
    exact sums of those doubles, against the observed combination's
    exact sum; so tests of the same null tie exactly. Sums that are
    equal in exact arithmetic but whose terms were rounded apart (such
    as ``q`` and ``1 - q`` for mudholkar_george, whose term is odd about
    1/2) tie within an absolute tolerance of 2**-43 times the largest
    sum of the terms' magnitudes, taken wherever `tie_rtol` is not 0.
    Terms of -inf (p = 1: ``log1p(-1)``, ``norm.isf(1)``) reach no
    finite threshold. tippett is in closed form, ``1 - prod(1 -
    P_i(p_i <= t))`` from exact per-test sums, without cancellation
    (``log1p``, ``expm1``), within a relative 2**-49; attainable
    p-values within `tie_rtol` of the least observed one count as at
    most it. Exact sums lie within the error bounds that the source
    tree's docs/cxx.md states.

    Examples
    --------
    >>> fair = pvalue_level([0.25, 0.5, 0.25], alternative="greater")
    >>> statistic, pvalue = combine_pvalues([0.25, 0.75], [fair, fair])
    >>> pvalue
    0.3125
    >>> combine_pvalues([0.25, 0.75], [fair, fair], method="tippett").pvalue
    0.4375
    """
    how = _options.choice(method, "method", CombinationMethod, _core.Combination)
    rtol_tie = _tie_rtol(tie_rtol)
    bounds_rtol = _real(rtol, "rtol", "in (0, 1)")
    seconds = _real(max_seconds, "max_seconds", "of at least 0")
    observed = float64_vector(pvalues, "pvalues")
    weighted = None if weights is None else float64_vector(weights, "weights")
    levels = _nulls(nulls)
    count = _options.threads(threads)
    limit = _options.memory_limit(memory_limit)
    reporter = _options.reporter(progress, "combine_pvalues")
    try:
        statistic, pvalue, lower, upper, exact, summed_by, found = _core.combine_pvalues(
            observed, levels, how, weighted, count, reporter.report, limit, rtol_tie, bounds_rtol, seconds)
    finally:
        reporter.close()
    issue(found, stacklevel=2)
    return CombinedPvalue(statistic, pvalue, lower, upper, exact, summed_by)
