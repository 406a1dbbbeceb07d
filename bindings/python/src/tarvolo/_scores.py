"""ScoreTable: distributions and tails of sums of independent discrete scores, the sums exact."""
from __future__ import annotations

from typing import Any, Callable, Optional, Sequence, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core, _options
from ._convert import float64_array
from ._distribution import ScoreDistribution
from ._options import Method, Progress, Tail
from ._table import Bounds, _check_executor, _levels, _rtol, _shaped_bounds
from ._warnings import issue


def _atol(x: object) -> float:
    """atol as a double: TypeError for anything but a real number; its range is the layer's to check."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, float, np.integer, np.floating)):
        raise TypeError(f"atol: must be a real number at least 0, not {type(x).__name__} {x!r}")
    return float(x)


def _log(x: object) -> bool:
    if not isinstance(x, (bool, np.bool_)):
        raise TypeError(f"log: must be True or False, not {type(x).__name__} {x!r}")
    return bool(x)


# The extension's table, as ScoreTable keeps it in its attribute _core.
_CoreScoreTable = _core.ScoreTable


def _score_table_from_core(core: _CoreScoreTable) -> "ScoreTable":
    table = ScoreTable.__new__(ScoreTable)
    table._core = core
    return table


class ScoreTable:
    """A score table: one level per independent factor, each item a score and a weight.

    A combination takes one item of every level; its score is the exact sum
    of its items' scores, its weight the product of their weights.

    Parameters
    ----------
    scores : sequence of array_like
        One 1-D array-like of scores per level: any finite doubles.
    weights : sequence of array_like
        One 1-D array-like of weights per level, as long as that level's
        scores: finite and not negative (probabilities, or counts).

    Raises
    ------
    TypeError
        For levels given as anything but a sequence of 1-D array-likes,
        and for items that are not real numbers.
    ValueError
        For what the table refuses, naming the level and the item, both
        counted from 0: no levels, scores and weights of different
        lengths, a NaN or infinite score, a NaN, infinite or negative
        weight.

    Examples
    --------
    >>> coin = [[0, 1], [0, 1], [0, 1]], [[0.5, 0.5]] * 3
    >>> t = ScoreTable(*coin)
    >>> t.prodsum(2, method="merge", tail="upper")
    0.5
    """

    __slots__ = ("_core",)
    _core: _core.ScoreTable

    def __init__(self, scores: Sequence[ArrayLike], weights: Sequence[ArrayLike]) -> None:
        self._core = _core.ScoreTable.build(_levels(scores, "scores"), _levels(weights, "weights"))

    @property
    def nlevels(self) -> int:
        """The number of levels."""
        return self._core.nlevels

    @property
    def offsets(self) -> NDArray[np.uint64]:
        """nlevels + 1 entries: where each level's items start in scores and weights."""
        return self._core.offsets

    @property
    def scores(self) -> NDArray[np.float64]:
        """float64: every level's scores, level 0 first, in the order given."""
        return self._core.scores

    @property
    def weights(self) -> NDArray[np.float64]:
        """float64: the weights, in the order of scores."""
        return self._core.weights

    @property
    def lattice_step(self) -> float:
        """The step of the lattice that the sums lie on (0 where there is one sum), NaN off a lattice."""
        return self._core.lattice_step

    def __repr__(self) -> str:
        return f"<tarvolo.ScoreTable: {self.nlevels} levels, {int(self.offsets[-1])} items>"

    def __reduce__(self) -> tuple[Callable[[_CoreScoreTable], "ScoreTable"], tuple[_CoreScoreTable]]:
        # The extension's table pickles as its arrays and their digest; the
        # layer rebuilds it from them, refusing arrays of another digest.
        return _score_table_from_core, (self._core,)

    @overload
    def prodsum(self, threshold: float, *, tail: Tail = ..., method: Method = ..., atol: float = ...,
                log: bool = ..., threads: Optional[int] = ..., progress: Progress = ...,
                executor: Any = ..., memory_limit: Optional[int] = ...) -> float: ...

    @overload
    def prodsum(self, threshold: ArrayLike, *, tail: Tail = ..., method: Method = ...,
                atol: float = ..., log: bool = ..., threads: Optional[int] = ...,
                progress: Progress = ..., executor: Any = ...,
                memory_limit: Optional[int] = ...) -> Union[float, NDArray[np.float64]]: ...

    def prodsum(self, threshold: ArrayLike, *, tail: Tail = "upper", method: Method = "auto",
                atol: float = 0.0, log: bool = False, threads: Optional[int] = None,
                progress: Progress = False, executor: Any = None,
                memory_limit: Optional[int] = None) -> Union[float, NDArray[np.float64]]:
        """The summed weight of the combinations whose score sum S passes the threshold.

        Parameters
        ----------
        threshold : float or array_like
            The threshold s, or an array of thresholds: one sum each. A
            NaN threshold gives NaN; +inf and -inf are thresholds like any
            other.
        tail : {'upper', 'lower'}, optional
            ``'upper'``: S >= s - atol; ``'lower'``: S <= s + atol, S the
            exact sum of the items' scores, compared exactly.
        method : {'auto', 'meet', 'merge'}, optional
            ``'merge'`` merges equal sums level by level (dense arrays
            where the sums lie on a lattice: n^2 / 2 steps for a
            Poisson-binomial of n trials); ``'meet'`` merges the lower and
            the upper levels apart, for tables off a lattice whose sums
            rarely repeat; ``'auto'`` chooses between them, the same way on
            every machine. The walk does not sum score tables.
        atol : float, optional
            Sums within atol of the threshold count as reaching it; finite
            and at least 0.
        log : bool, optional
            True gives the natural logarithms of the sums (-inf for 0),
            which answer tails far below 1e-308, as scipy's ``logsf`` do.
        threads, progress, executor, memory_limit
            As for `LevelTable.prodsum`: with `executor` (a
            ``concurrent.futures`` executor or a Dask client), merge runs
            as one batch, meet as one batch for each of the executor's
            slots, each with some of the thresholds, and the table travels
            pickled (its arrays, checked by their digest where they
            arrive); the bits are prodsum's without an executor.

        Returns
        -------
        float or ndarray
            The sum (or its logarithm); for an array of thresholds a
            float64 array of the same shape. Every weight product and sum
            is rounded as binary64 would with an exponent of unbounded
            range, and the bits are the same for every thread count and
            executor.

        Raises
        ------
        TypeError
            For a threshold that is not real numbers, and options of the
            wrong type.
        ValueError
            For options of the wrong value (a negative or infinite atol,
            ``method='walk'``), and a table whose states take more than
            `memory_limit`.
        KeyboardInterrupt
            On Ctrl-C; the threads have stopped.

        Warns
        -----
        PrecisionWarning
            For sums that doubles do not hold (above the largest, or below
            the normal range) where not asked for in logarithms.

        Examples
        --------
        >>> t = ScoreTable([[0, 1]] * 3, [[0.5, 0.5]] * 3)
        >>> t.prodsum([0, 1, 2, 3], method="merge", tail="upper")
        array([1.   , 0.875, 0.5  , 0.125])
        """
        thresholds = float64_array(threshold, "threshold")
        how = _options.choice(method, "method", _core.Method, _core.Method)
        side = _options.choice(tail, "tail", _core.Tail, _core.Tail)
        tolerance, logs = _atol(atol), _log(log)
        _check_executor(executor)
        # With an executor, the threads of each batch on its worker: one
        # by default, as for LevelTable.prodsum.
        count = _options.threads(threads) if executor is None or threads is not None else 1
        limit = _options.memory_limit(memory_limit, method)
        reporter = _options.reporter(progress)
        try:
            if executor is not None:
                from ._distributed import score_sums_on

                sums, found = score_sums_on(executor, self._core, thresholds.ravel(), how, side, tolerance,
                                            logs, limit, reporter.report, count)
            else:
                sums, found = _core.score_prodsum(self._core, thresholds.ravel(), count, reporter.report,
                                                  how, side, tolerance, logs, limit)
        finally:
            reporter.close()
        issue(found, stacklevel=2)
        if thresholds.ndim == 0:
            return float(sums[0])
        return sums.reshape(thresholds.shape)

    def prodsum_bounds(self, threshold: ArrayLike, *, rtol: float = 1e-6, tail: Tail = "upper",
                       atol: float = 0.0, log: bool = False, threads: Optional[int] = None,
                       progress: Progress = False, memory_limit: Optional[int] = None) -> Bounds:
        """Certified bounds on the summed weight of the combinations whose score sum passes.

        Parameters
        ----------
        threshold : float or array_like
            The threshold s, or an array of thresholds: bounds for each.
        rtol : float, optional
            How close the bounds are to come: ``upper - lower <= rtol *
            upper`` for every threshold, in (0, 1).
        tail : {'upper', 'lower'}, optional
            ``'upper'``: S >= s - atol; ``'lower'``: S <= s + atol, S the
            exact sum of the items' scores, as for `prodsum`.
        atol : float, optional
            Sums within atol of the threshold count as reaching it; finite
            and at least 0.
        log : bool, optional
            True gives the natural logarithms of the bounds, rounded
            outwards (-inf for 0): tails far below 1e-308 are bracketed.
            `converged` then says the bounds themselves are within rtol.
        threads, progress, memory_limit
            As for `LevelTable.prodsum_bounds`.

        Returns
        -------
        Bounds
            ``(lower, upper, converged)``, as `LevelTable.prodsum_bounds`
            gives them: ``lower <= S <= upper`` for the exact sum S of the
            exact weight products of the combinations that pass (or for
            its logarithm), every rounding accounted for. A NaN threshold
            gives NaN bounds.

        Raises
        ------
        TypeError
            For a threshold, `rtol` or `atol` that is not real numbers,
            and options of the wrong type.
        ValueError
            For an `rtol` outside (0, 1), a negative or infinite `atol`,
            and options of the wrong value.
        KeyboardInterrupt
            On Ctrl-C; the threads have stopped.

        Warns
        -----
        ConvergenceWarning
            Once the work is done, where the bounds did not come within
            `rtol`: `memory_limit`, the finest grid (sums closer to the
            threshold than about 2^-48 of the levels' spread of scores),
            or a sum some 2^-1400 below the total of all weight products,
            which the grid's bins cannot hold; the bounds still hold.
        PrecisionWarning
            Where doubles cannot hold the bounds (not asked for in
            logarithms).

        Notes
        -----
        Each level's scores, as exact offsets from its least, are scaled
        by a power of two onto a grid and rounded down for one bound and
        up for the other; the grid is halved until the bounds meet. The
        source tree's docs/cxx.md, "Bounds of score tables", says what the
        grid certifies. The bits are the same for every thread count.

        Examples
        --------
        >>> t = ScoreTable([[0, 1]] * 3, [[0.5, 0.5]] * 3)
        >>> lower, upper, converged = t.prodsum_bounds(2, tail="upper")
        >>> bool(lower <= 0.5 <= upper), converged
        (True, True)
        """
        thresholds = float64_array(threshold, "threshold")
        tolerance = _rtol(rtol)
        side = _options.choice(tail, "tail", _core.Tail, _core.Tail)
        within, logs = _atol(atol), _log(log)
        count = _options.threads(threads)
        limit = _options.memory_limit(memory_limit)
        reporter = _options.reporter(progress, "prodsum_bounds")
        try:
            lower, upper, converged, found = _core.score_prodsum_bounds(
                self._core, thresholds.ravel(), tolerance, count, reporter.report, side, within, logs, limit)
        finally:
            reporter.close()
        issue(found, stacklevel=2)
        return _shaped_bounds(thresholds, lower, upper, converged)

    def chosen_method(self, threshold: ArrayLike, *, tail: Tail = "upper", method: Method = "auto",
                      memory_limit: Optional[int] = None) -> str:
        """The method that `prodsum` sums these thresholds by: ``'merge'`` or ``'meet'``.

        Examples
        --------
        >>> ScoreTable([[0, 1]] * 3, [[0.5, 0.5]] * 3).chosen_method(2, method="auto", tail="upper")
        'merge'
        """
        thresholds = float64_array(threshold, "threshold").ravel()
        how = _options.choice(method, "method", _core.Method, _core.Method)
        side = _options.choice(tail, "tail", _core.Tail, _core.Tail)
        limit = _options.memory_limit(memory_limit, method)
        return _core.score_chosen_method(self._core, thresholds, how, side, limit).name

    def distribution(self, *, log: bool = False, threads: Optional[int] = None, progress: Progress = False,
                     memory_limit: Optional[int] = None) -> ScoreDistribution:
        """The score sum's whole distribution: every sum of positive weight with its weight.

        Parameters
        ----------
        log : bool, optional
            True gives the natural logarithms of the weights.
        threads, progress, memory_limit
            As for `prodsum`.

        Returns
        -------
        ScoreDistribution
            A distribution object (`DiscreteDistribution`: pmf, cdf, sf,
            ppf, isf, their logarithms, mean, var, as scipy.stats' frozen
            distributions, relative to the weights' total), the pair
            ``(scores, weights)``: float64 arrays of every sum that a
            combination of positive weight gives, ascending and each once
            (the nearest double to the exact sum, whose exact parts it
            keeps), and the summed weight of its combinations (or its
            logarithm), within merge's bound.

        Examples
        --------
        >>> d = ScoreTable([[0, 1]] * 2, [[0.5, 0.5]] * 2).distribution()
        >>> d
        ScoreDistribution(scores=array([0., 1., 2.]), weights=array([0.25, 0.5 , 0.25]))
        >>> d.cdf([0, 1.5]), d.isf(0.25), d.var()
        (array([0.25, 0.75]), 1.0, 0.5)
        """
        logs = _log(log)
        count = _options.threads(threads)
        limit = _options.memory_limit(memory_limit)
        reporter = _options.reporter(progress, "distribution")
        try:
            scores, weights, parts_first, parts, found = _core.score_distribution(self._core, count, reporter.report,
                                                                                  logs, limit)
        finally:
            reporter.close()
        issue(found, stacklevel=2)
        return ScoreDistribution(scores, weights, logs, parts_first, parts)
