"""Discrete tests' attainable p-values, and their p-values combined exactly by Fisher's product of p-values."""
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
CombinationMethod = Literal["fisher"]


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


def _tie_rtol(x: Any) -> float:
    """tie_rtol as a double: TypeError for anything but a real number; its range is the layer's to
    check."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, float, np.integer, np.floating)):
        raise TypeError(f"tie_rtol: must be a real number in [0, 1), not {type(x).__name__} {x!r}")
    return float(x)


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
    """Fisher's combination of discrete tests' p-values: ``(statistic, pvalue)``, and how it was found.

    Unpacks as ``statistic, pvalue``, as scipy.stats' results do.

    Attributes
    ----------
    statistic : float
        Fisher's statistic, ``-2 * sum(log(p_i))`` of the attainable
        p-values that the observed ones stand for.
    pvalue : float
        The combined p-value: the sum where it is exact, else the upper
        end of its bounds (a conservative p-value).
    lower, upper : float
        Bounds on the combined p-value; both equal `pvalue` where it is
        exact.
    exact : bool
        Whether `pvalue` is the exact sum.
    method : str
        The layer's method that summed it.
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
                    *, tie_rtol: float = _core.DEFAULT_TIE_RTOL, threads: Optional[int] = None, progress: Progress = False,
                    memory_limit: Optional[int] = None) -> CombinedPvalue:
    """The exact p-value of independent discrete tests combined by the product of their p-values.

    The probability, under the null hypotheses of the tests, that the
    product of their p-values is at most the observed product:
    ``P(P_1 ... P_n <= p_1 ... p_n)``, Fisher's combination for
    discrete tests, where the chi-squared distribution of
    ``scipy.stats.combine_pvalues`` does not hold.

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
    method : {'fisher'}, optional
        How the p-values are combined: by their product.
    tie_rtol : float, optional
        The relative tolerance, in [0, 1), within which an observed
        p-value ``p`` stands for an attainable one ``v``:
        ``abs(p - v) <= tie_rtol * max(p, v)``. The default, 1e-7, is
        that of R's ``fisher.test``; 0 takes only the attainable doubles
        themselves.
    threads : int, optional
        Threads to sum on; None means every processor this process may
        run on, and no more than those are started.
    progress : bool or callable, optional
        As for `LevelTable.prodsum`.
    memory_limit : int, optional
        The most bytes that the sum's lists may take, as for
        `LevelTable.prodsum` with ``method='meet'``.

    Returns
    -------
    CombinedPvalue
        Unpacks as ``(statistic, pvalue)``; its attributes `lower`,
        `upper`, `exact` and `method` say how the p-value was found.

    Raises
    ------
    TypeError
        For arguments of the wrong type: p-values that are not real
        numbers, `nulls` that is not a sequence of pairs, a `tie_rtol`
        or an option of the wrong type.
    ValueError
        For wrong values: another `method`, not as many `nulls` as
        p-values, an observed p-value that is negative, not finite or
        none of its test's attainable p-values within `tie_rtol`
        (``pvalues[i]: ...``), a null whose p-values and probabilities
        differ in length, whose p-values lie outside [0, 1] or whose
        probabilities are not a pmf (``nulls[i]: ...``, with the entry
        at fault), and a `tie_rtol` outside [0, 1).
    KeyboardInterrupt
        On Ctrl-C; the threads have stopped.

    Warns
    -----
    MemoryLimitWarning
        Where `memory_limit`, or this machine's memory, moves the split
        of the sum away from the one it takes on every machine.
    BoundsWarning
        Where no exact method reaches the sum and certified bounds
        bracket it instead: `pvalue` is then their upper end (a
        conservative p-value), ``exact`` is False and ``method`` is
        ``'bounds'``.

    Notes
    -----
    The sum is over the combinations of the tests' attainable p-values
    whose exact product is at most the observed product, ties included,
    of the products of their probabilities: a lower tail of a level
    table with one level per test, compared exactly, summed by the exact
    method that the layer's estimates choose (meet in the middle or
    merging equal products, each within the error bound that the source
    tree's docs/cxx.md states), or bracketed by certified bounds where
    none fits (`LevelTable.prodsum_bounds`).

    Examples
    --------
    >>> fair = pvalue_level([0.25, 0.5, 0.25], alternative="greater")
    >>> statistic, pvalue = combine_pvalues([0.25, 0.75], [fair, fair])
    >>> pvalue
    0.3125
    """
    _options.choice(method, "method", CombinationMethod, None)
    rtol = _tie_rtol(tie_rtol)
    observed = float64_vector(pvalues, "pvalues")
    levels = _nulls(nulls)
    count = _options.threads(threads)
    limit = _options.memory_limit(memory_limit)
    reporter = _options.reporter(progress, "combine_pvalues")
    try:
        statistic, pvalue, lower, upper, exact, how, found = _core.combine_pvalues(
            observed, levels, count, reporter.report, limit, rtol)
    finally:
        reporter.close()
    issue(found, stacklevel=2)
    return CombinedPvalue(statistic, pvalue, lower, upper, exact, how)
