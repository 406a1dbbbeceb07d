"""LevelTable and prodsum: tables built from items, their sums on every core or an executor, their distribution and certified bounds."""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Callable, NamedTuple, Optional, Sequence, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core, _options
from ._convert import float64_array, float64_vector
from ._distribution import Distribution
from ._options import Comparison, Method, Progress, Tail
from ._warnings import issue

# The extension's table, as LevelTable keeps it in its attribute _core.
_CoreTable = _core.Table


def _levels(x: Any, name: str) -> list[NDArray[np.float64]]:
    expected = f"{name}: must be a sequence of 1-D array-likes, one per level"
    if hasattr(x, "columns"):
        raise TypeError(f"{expected}, not a {type(x).__name__}; for one level per column, give "
                        f"[frame[c] for c in frame.columns]")
    if isinstance(x, Mapping) or hasattr(x, "keys"):
        raise TypeError(f"{expected}, not a {type(x).__name__}; for levels held as its values, give "
                        f"list(mapping.values())")
    if isinstance(x, (str, bytes)) or not hasattr(x, "__iter__") or (
            isinstance(x, np.ndarray) and x.ndim == 0):
        raise TypeError(f"{expected}, not {type(x).__name__} {x!r}")
    return [float64_vector(level, f"{name}[{index}]") for index, level in enumerate(x)]


def _check_executor(executor: Any) -> None:
    """TypeError for an executor (not None) without submit."""
    if executor is not None and not callable(getattr(executor, "submit", None)):
        raise TypeError(f"executor: must have submit(fn, *args) returning a future, as "
                        f"concurrent.futures executors and dask.distributed.Client have; "
                        f"not {type(executor).__name__}")


def _sums(core: _core.Table, threshold: ArrayLike, *, threads: Optional[int], progress: Progress,
          executor: Any, method: Method, tail: Tail, comparison: Comparison,
          memory_limit: Optional[int]
          ) -> tuple[Union[float, NDArray[np.float64]], list[_core.LayerWarning]]:
    """The sums of LevelTable.prodsum, and the layer's warnings for them, for the caller to issue."""
    thresholds = float64_array(threshold, "threshold")
    flat = thresholds.ravel()
    how = _options.choice(method, "method", _core.Method, _core.Method)
    event = (_options.choice(tail, "tail", _core.Tail, _core.Tail),
             _options.choice(comparison, "comparison", _core.Comparison, _core.Comparison))
    limit = _options.memory_limit(memory_limit, method)
    _check_executor(executor)
    # With an executor, the threads of each batch on its worker: one by
    # default, as each of the executor's slots (a Dask worker thread, a
    # pool's worker) runs one batch at a time.
    count = _options.threads(threads) if executor is None or threads is not None else 1
    reporter = _options.reporter(progress)
    try:
        if executor is not None:
            from ._distributed import sums_on

            sums, found = sums_on(executor, core, flat, how, *event, limit, reporter.report, count)
        else:
            sums, found = _core.prodsum(core, flat, count, reporter.report, how, *event, limit)
    finally:
        reporter.close()
    if thresholds.ndim == 0:
        return float(sums[0]), found
    return sums.reshape(thresholds.shape), found


class Bounds(NamedTuple):
    """Certified bounds ``lower <= S <= upper`` on sums, and whether each came within rtol."""

    lower: Union[float, NDArray[np.float64]]
    upper: Union[float, NDArray[np.float64]]
    converged: Union[bool, NDArray[np.bool_]]


def _shaped_bounds(thresholds: NDArray[np.float64], lower: NDArray[np.float64], upper: NDArray[np.float64],
                   converged: NDArray[np.bool_]) -> Bounds:
    """The layer's flat bounds in the thresholds' shape: Python scalars for a scalar threshold."""
    if thresholds.ndim == 0:
        return Bounds(float(lower[0]), float(upper[0]), bool(converged[0]))
    shape = thresholds.shape
    return Bounds(lower.reshape(shape), upper.reshape(shape), converged.reshape(shape))


def _rtol(x: Any) -> float:
    """rtol as a double: TypeError for anything but a real number; its range is the layer's to check."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, float, np.integer, np.floating)):
        raise TypeError(f"rtol: must be a real number in (0, 1), not {type(x).__name__} {x!r}")
    return float(x)


def _table_from_core(core: _core.Table) -> "LevelTable":
    table = LevelTable.__new__(LevelTable)
    table._core = core
    return table


class LevelTable:
    """A level table built from items: each level sorted, with safe bounds, checked.

    Parameters
    ----------
    values : sequence of array_like
        One 1-D array-like of values per level. Values must be finite and
        not negative.
    weights : sequence of array_like
        One 1-D array-like of weights per level, as long as that level's
        values. Weights may be any doubles.

    Raises
    ------
    TypeError
        For levels given as anything but a sequence of 1-D array-likes
        (a dict or a DataFrame, say), and for items that are not real
        numbers.
    ValueError
        For what the table refuses, naming the level and the item, both
        counted from 0: a NaN, infinite or negative value, values and
        weights of different lengths, no levels, or level maxima whose
        products could overflow binary64 in the walk or that no binary64
        bound covers.

    Notes
    -----
    Each level's items are sorted by non-increasing value (equal values
    keep their order) with their weights, and the bounds are made so that
    a walk sums the weight products of exactly the combinations whose
    value product passes the single-precision test against the threshold.
    The table is immutable; its arrays are read-only views of it.

    Examples
    --------
    >>> t = LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
    >>> t.prodsum(10)
    0.1875
    >>> t.counts
    array([2, 2, 2], dtype=int32)
    """

    __slots__ = ("_core",)
    _core: _CoreTable

    def __init__(self, values: Sequence[ArrayLike], weights: Sequence[ArrayLike]) -> None:
        self._core = _core.Table.build(_levels(values, "values"), _levels(weights, "weights"))

    @property
    def nlevels(self) -> int:
        """The number of levels."""
        return self._core.nlevels

    @property
    def counts(self) -> NDArray[np.int32]:
        """int32, one entry per level: the number of items of each level."""
        return self._core.counts

    @property
    def offsets(self) -> NDArray[np.int32]:
        """int32, nlevels + 1 entries: where each level's items start in values and weights."""
        return self._core.offsets

    @property
    def values(self) -> NDArray[np.float64]:
        """float64: every level's values, level 0 first, each level sorted by non-increasing value."""
        return self._core.values

    @property
    def weights(self) -> NDArray[np.float64]:
        """float64: the weights, in the order of values."""
        return self._core.weights

    @property
    def bounds(self) -> NDArray[np.float64]:
        """float64, one entry per level: bounds[l] bounds the value products of levels l and after."""
        return self._core.bounds

    def __repr__(self) -> str:
        counts = self.counts
        shown = np.array2string(counts, separator=", ", threshold=8, edgeitems=3)
        values = self.values
        span = ""
        if values.size:
            span = f", values in [{values.min()!r}, {values.max()!r}]"
        return (f"<tarvolo.LevelTable: {self.nlevels} levels, {int(self.offsets[-1])} items, "
                f"counts {shown}{span}, built from items>")

    def __reduce__(self) -> tuple[Callable[[_CoreTable], "LevelTable"], tuple[_CoreTable]]:
        # The extension's table pickles as its arrays, from which the layer restores it.
        return _table_from_core, (self._core,)

    @overload
    def prodsum(self, threshold: float, *, threads: Optional[int] = ..., progress: Progress = ...,
                executor: Any = ..., method: Method = ..., tail: Tail = ...,
                comparison: Comparison = ..., memory_limit: Optional[int] = ...) -> float: ...

    @overload
    def prodsum(self, threshold: ArrayLike, *, threads: Optional[int] = ...,
                progress: Progress = ..., executor: Any = ..., method: Method = ...,
                tail: Tail = ..., comparison: Comparison = ...,
                memory_limit: Optional[int] = ...) -> Union[float, NDArray[np.float64]]: ...

    def prodsum(self, threshold: ArrayLike, *, threads: Optional[int] = None,
                progress: Progress = False, executor: Any = None, method: Method = "auto",
                tail: Tail = "upper", comparison: Comparison = "exact",
                memory_limit: Optional[int] = None) -> Union[float, NDArray[np.float64]]:
        """The weighted sum over the combinations whose value product passes the threshold.

        Parameters
        ----------
        threshold : float or array_like
            The threshold, or an array of thresholds: one sum each.
        threads : int, optional
            Threads to sum on; None means every processor this process may
            run on (its affinity mask on Linux), and more than those start
            no more threads than that. A small walk runs on the calling
            thread and starts no thread. With `executor`, the threads that
            each batch runs on in its worker; None there means one, as
            each of the executor's slots (a Dask worker thread, a pool's
            worker) runs one batch at a time. R's ``prodsum(cluster = )``
            takes ``threads`` alike.
        progress : bool or callable, optional
            True draws a tqdm bar on stderr; a callable is called on the
            calling thread with the tasks done and their total, about
            every 100 ms and once at the end, with done equal to total,
            and an exception that it raises stops the sum and propagates.
            While a meet is planned, before its total is known, the
            calls give a total of 0 (and done 0).
        executor : object, optional
            Anything with ``submit(fn, *args)`` returning a future with
            ``result()``, such as a ``concurrent.futures`` executor or a
            ``dask.distributed.Client``: the sum's tasks run there in
            batches and their results are folded here. On Dask, batches
            lost with their workers run again, the table scattered again
            where it was lost too, while the cluster has a worker or one
            takes a lost one's place (a nanny's restart).
        method : {'auto', 'walk', 'meet', 'merge'}, optional
            How to sum. ``'auto'``, the default, is the method that the
            layer's estimates choose for this table, these thresholds and
            options (`chosen_method` tells which): the same choice, and so
            the same bits, on every machine and thread count. ``'walk'``
            is the module's walk: the bits of one prodrecfunction call,
            with one step for every qualifying combination; it answers
            only ``comparison='single'`` and the upper tail. ``'meet'`` is
            meet in the middle: the
            combinations of the lower levels are listed once, sorted by
            value product, and every path through the upper levels finds
            its qualifying partners by one search and a prefix sum of
            their weights. ``'merge'`` walks level by level with equal
            partial products merged, each distinct product carrying the
            summed weight of its paths, so that its cost grows with the
            distinct partial products rather than the combinations, and
            every threshold comes from one pass. See Notes for what each
            promises and when each is the faster.
        tail : {'upper', 'lower'}, optional
            Which combinations to sum: those whose value product is at
            least the threshold (``'upper'``, the default) or at most
            (``'lower'``). Every method but the walk sums the lower tail.
        comparison : {'exact', 'single'}, optional
            How a combination's value product is compared with the
            threshold. ``'exact'``, the default, compares the exact real
            product of the items' values with the threshold itself, ties
            passing in both tails: P(product >= threshold) as asked, at
            any threshold, without a warning of binary32's range.
            ``'single'`` is the module's single-precision test, which the
            raw routines (`prodrecfunction`, `recfun`) always take: the
            product, formed level by level from 1.0 in binary64, and the
            threshold, each rounded to binary32, ``float32(product) >=
            float32(threshold)`` for the upper tail and ``<=`` for the
            lower; beyond binary32's normal range it no longer tells
            products apart, and warns. Every method but the walk compares
            exactly; for the module's bits give ``method='walk',
            comparison='single'``.
        memory_limit : int, optional
            The most bytes that meet's list of lower combinations may
            take, with its sort and prefix sums, wherever it is built.
            None chooses the split between walked and listed levels as
            on every machine (for lists of up to 1 GiB), and moves it
            only where this machine cannot hold such a list (its memory,
            an address-space limit), with a `MemoryLimitWarning`. Where a
            list would not fit the limit given, meet walks more levels
            and lists fewer, down to none, and warns: the split decides
            which weight products are formed in each half and how they
            are added, so a limit that moves it changes the sums' last
            bits (within the same error bound). For ``method='merge'``,
            the most bytes that its distinct products may take at a level
            (None: 1 GiB, on every machine alike); past it merge refuses
            the table with ValueError. Beside the limit a call takes at
            most 32 MiB more (meet's upper walks and tasks). Only for
            ``'meet'``, ``'merge'`` and ``'auto'``.

        Returns
        -------
        float or ndarray
            The sum; for an array of thresholds a float64 array of the
            same shape.

        Raises
        ------
        TypeError
            For a threshold that is not real numbers, and for an option
            of the wrong type (``threads="4"``, ``method=3``,
            ``tail=None``, ``progress="yes"``, ``memory_limit=1.5``, an
            executor without ``submit``).
        ValueError
            For an option of the wrong value (``threads=0``,
            ``method="fast"``, ``tail="both"``, ``memory_limit=0``), for
            `memory_limit` with ``method='walk'``, and for a tail or comparison that the method does
            not answer (the walk answers the upper tail by the
            single-precision test only), naming the methods that do; and
            for a table whose distinct products would take more than
            `memory_limit` by merge, naming the level and the states
            before it.
        BatchLostError
            On Dask, for a batch lost with its workers that cannot run
            again: no worker is left (nor one a nanny restarts within a
            minute), or it was lost three times; the message names the
            batch, its Dask key and why. A RuntimeError.
        KeyboardInterrupt
            On Ctrl-C; the threads have stopped.

        Warns
        -----
        PrecisionWarning
            For a threshold outside binary32's normal range (positive and
            below about 1.18e-38, or finite and above 3.40e38) under the
            single-precision test: there it rounds products that the
            threshold separates to the same binary32 number, so the sum
            it gives is not P(product >= threshold). The sum is returned
            all the same; ``comparison='exact'``, the default, asks about
            such thresholds as meant, and does not warn of them. It
            warns where a threshold is 0 or subnormal while the table's
            products reach below binary64's normal range (2.2e-308): a
            threshold formed as a product of many small doubles, such as
            ``math.prod`` of a thousand p-values, underflows there and no
            longer stands for the product meant; `combine_pvalues`
            compares with the exact product of the observed values.
        MemoryLimitWarning
            Where `memory_limit`, or this machine's memory, moves meet's
            split away from the one it takes on every machine without a
            limit: slower, and other last bits.

        Notes
        -----
        Every method sums the weight products of exactly the combinations
        whose value product passes the comparison with the threshold in
        the tail asked for. They differ in how they add them.

        The walk adds in the module's order, rounding every addition in
        the caller's rounding mode: its sums are bit for bit those of the
        module's prodrecfunction on this table, on every thread count and
        executor.

        Meet adds the weight products exactly but for the double-double
        prefix sums of its lower lists, and rounds once, to nearest: its
        sum is within the error bound that the source tree's docs/cxx.md
        states ("The sum and its error bound"), in terms of the sum of
        the qualifying weight products' magnitudes. Its bits are the same for every thread count, run and
        executor, in any rounding mode, but they are not the walk's.

        Merge adds the weights of merged paths in integer arithmetic and
        rounds each sum once, within the bound that docs/cxx.md states
        ("Merging equal products"); its bits too are the same for every
        thread count, run and executor.

        The walk takes a step for every qualifying combination; meet
        lists the lower half's combinations once and looks each upper
        path's partners up, so that its cost grows with the combinations
        of the halves rather than of the whole. Meet is the faster for
        large walks: many levels, low thresholds, many qualifying
        combinations. The walk is the faster where few combinations pass
        (high thresholds, few levels), and the one to use where the
        module's bits are what is needed. Merge is the fastest where
        partial products repeat (dice, binomial trials, p-values of
        discrete tests), and does not pay where they are nearly all
        distinct.

        ``'auto'`` is deterministic: the same table, thresholds and
        options give the same method, and so the same bits, on any
        machine and thread count.

        The GIL is released while the sum runs, so Python threads can
        sum side by side.

        Examples
        --------
        >>> t = LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
        >>> t.prodsum(10)
        0.1875
        >>> t.prodsum(10, method="walk", comparison="single")
        0.1875
        >>> t.prodsum(4, tail="lower")
        0.5625
        """
        result, found = _sums(self._core, threshold, threads=threads, progress=progress,
                              executor=executor, method=method, tail=tail, comparison=comparison,
                              memory_limit=memory_limit)
        issue(found, stacklevel=2)
        return result

    def chosen_method(self, threshold: ArrayLike, *, method: Method = "auto", tail: Tail = "upper",
                      comparison: Comparison = "exact", memory_limit: Optional[int] = None) -> str:
        """The method that `prodsum` sums these thresholds by, with these options.

        Parameters
        ----------
        threshold : float or array_like
            The threshold, or an array of thresholds, as for `prodsum`.
        method : {'auto', 'walk', 'meet', 'merge'}, optional
            The method asked for; ``'auto'``, the default, gives the one
            that the layer's estimates choose.
        tail, comparison, memory_limit
            As for `prodsum`.

        Returns
        -------
        str
            ``'walk'``, ``'meet'`` or ``'merge'``: for any method but
            ``'auto'``, the method itself.

        Raises
        ------
        TypeError, ValueError
            As `prodsum` raises them for these arguments, and for an event
            that the method asked for does not answer.

        Notes
        -----
        The choice depends on the table, the thresholds and the options
        alone: the same on every machine, thread count and run, so that
        ``prodsum(..., method='auto')`` has the same bits everywhere.

        Examples
        --------
        >>> t = LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
        >>> t.chosen_method(10, method="merge")
        'merge'
        >>> t.chosen_method(10) in ("walk", "meet", "merge")
        True
        """
        thresholds = float64_array(threshold, "threshold").ravel()
        how = _options.choice(method, "method", _core.Method, _core.Method)
        event = (_options.choice(tail, "tail", _core.Tail, _core.Tail),
                 _options.choice(comparison, "comparison", _core.Comparison, _core.Comparison))
        limit = _options.memory_limit(memory_limit, method)
        return _core.chosen_method(self._core, thresholds, how, *event, limit).name

    def distribution(self, *, threads: Optional[int] = None, progress: Progress = False,
                     memory_limit: Optional[int] = None) -> Distribution:
        """The value product's whole distribution: every distinct product with its weight.

        Parameters
        ----------
        threads : int, optional
            Threads to work on; None means every processor this process
            may run on, and no more than those are started.
        progress : bool or callable, optional
            As for `prodsum`.
        memory_limit : int, optional
            The most bytes that the merged products may take at a level;
            None means 1 GiB, on every machine alike.

        Returns
        -------
        Distribution
            A distribution object (`DiscreteDistribution`: pmf, cdf, sf,
            ppf, isf, mean, var, as scipy.stats' frozen distributions),
            the pair ``(products, weights)``: float64 arrays of every distinct
            product that the walk forms (level by level from 1.0 in
            binary64, -0.0 as +0.0), ascending, and the sum of the weight
            products of the combinations that give each, within the error
            bound of ``method='merge'`` (the source tree's docs/cxx.md,
            "Merging equal products").

        Raises
        ------
        TypeError, ValueError
            For options of the wrong type or value, as for `prodsum`.
        ValueError
            Where the distinct products would take more than
            `memory_limit`, naming the level and the states before it.
        KeyboardInterrupt
            On Ctrl-C; the threads have stopped.

        Notes
        -----
        The cost grows with the distinct partial products: small where
        products repeat (dice, binomials, p-values of discrete tests),
        as large as the combinations where they do not. The bits are
        the same for every thread count, run and machine.

        Examples
        --------
        >>> t = LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
        >>> products, weights = t.distribution()
        >>> products
        array([ 2.,  3.,  4.,  6.,  8., 12., 16., 24.])
        >>> weights
        array([0.1875, 0.1875, 0.1875, 0.1875, 0.0625, 0.0625, 0.0625, 0.0625])
        >>> d = t.distribution()
        >>> d.cdf(4), d.sf(4), d.ppf(0.5), d.mean()
        (0.5625, 0.4375, 4.0, 6.5625)
        """
        count = _options.threads(threads)
        limit = _options.memory_limit(memory_limit)
        reporter = _options.reporter(progress, "distribution")
        try:
            products, weights = _core.distribution(self._core, count, reporter.report, limit)
        finally:
            reporter.close()
        return Distribution(products, weights)

    def prodsum_bounds(self, threshold: ArrayLike, *, rtol: float = 1e-6, tail: Tail = "upper",
                       comparison: Comparison = "exact", threads: Optional[int] = None,
                       progress: Progress = False, memory_limit: Optional[int] = None) -> Bounds:
        """Certified bounds on the sum over the combinations that pass: for tables no exact method reaches.

        Parameters
        ----------
        threshold : float or array_like
            The threshold, or an array of thresholds: bounds for each.
        rtol : float, optional
            How close the bounds are to come: ``upper - lower <= rtol *
            upper`` for every threshold, in (0, 1).
        tail, comparison : optional
            Which combinations, as for `prodsum`: every tail and
            comparison.
        threads : int, optional
            Threads to work on; None means every processor this process
            may run on, and no more than those are started.
        progress : bool or callable, optional
            As for `prodsum`; the total grows with each refinement.
        memory_limit : int, optional
            The most bytes that the grid's bins may take; None means
            1 GiB, on every machine alike. Where the grid would need
            more, the refinement stops with the best bounds so far.

        Returns
        -------
        Bounds
            ``(lower, upper, converged)``: for a single threshold two
            floats and a bool, for an array of thresholds float64 arrays
            and a bool array of its shape. ``lower <= S <= upper`` holds
            for the exact sum S of the exact weight products of exactly
            the combinations that pass, every rounding accounted for;
            `converged` says where the bounds came within `rtol`, both
            finite: a sum beyond the largest float has ``upper = inf``,
            is never converged, and warns with
            `tarvolo.PrecisionWarning`. A NaN threshold gives NaN bounds
            (and False).

        Raises
        ------
        TypeError
            For a threshold or an `rtol` that is not real numbers, and
            options of the wrong type.
        ValueError
            For an `rtol` outside (0, 1), a weight that is negative,
            infinite or NaN (naming its level and item), and options of
            the wrong value.
        KeyboardInterrupt
            On Ctrl-C; the threads have stopped.

        Warns
        -----
        ConvergenceWarning
            Once the work is done, where `memory_limit` or the finest
            grid stopped the refinement before the bounds came within
            `rtol`; the bounds returned still hold.
        PrecisionWarning
            Where a sum below binary64's normal range cannot be bounded
            within `rtol` by doubles.

        Notes
        -----
        Each value's logarithm is rounded down onto a grid for one bound
        and up for the other, the levels' weights are convolved on the
        grid, and the grid is halved until the bounds meet: the cost
        grows with the levels and the span of the scores over the grid
        step, not with the combinations. The source tree's docs/cxx.md,
        "Certified bounds", says how every rounding is accounted for.
        The bits are the same for every thread count, run and machine.

        Examples
        --------
        >>> t = LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
        >>> lower, upper, converged = t.prodsum_bounds(10)
        >>> bool(lower <= 0.1875 <= upper), converged
        (True, True)
        """
        thresholds = float64_array(threshold, "threshold")
        tolerance = _rtol(rtol)
        event = (_options.choice(tail, "tail", _core.Tail, _core.Tail),
                 _options.choice(comparison, "comparison", _core.Comparison, _core.Comparison))
        count = _options.threads(threads)
        limit = _options.memory_limit(memory_limit)
        reporter = _options.reporter(progress, "prodsum_bounds")
        try:
            lower, upper, converged, found = _core.prodsum_bounds(
                self._core, thresholds.ravel(), tolerance, count, reporter.report, *event, limit)
        finally:
            reporter.close()
        issue(found, stacklevel=2)
        return _shaped_bounds(thresholds, lower, upper, converged)


@overload
def prodsum(values: Sequence[ArrayLike], weights: Sequence[ArrayLike], threshold: float, *,
            threads: Optional[int] = ..., progress: Progress = ..., executor: Any = ...,
            method: Method = ..., tail: Tail = ..., comparison: Comparison = ...,
            memory_limit: Optional[int] = ...) -> float: ...


@overload
def prodsum(values: Sequence[ArrayLike], weights: Sequence[ArrayLike], threshold: ArrayLike, *,
            threads: Optional[int] = ..., progress: Progress = ..., executor: Any = ...,
            method: Method = ..., tail: Tail = ..., comparison: Comparison = ...,
            memory_limit: Optional[int] = ...) -> Union[float, NDArray[np.float64]]: ...


def prodsum(values: Sequence[ArrayLike], weights: Sequence[ArrayLike], threshold: ArrayLike, *,
            threads: Optional[int] = None, progress: Progress = False, executor: Any = None,
            method: Method = "auto", tail: Tail = "upper", comparison: Comparison = "exact",
            memory_limit: Optional[int] = None) -> Union[float, NDArray[np.float64]]:
    """The weighted sum over the combinations, one item per level, whose value product passes.

    The same as ``LevelTable(values, weights).prodsum(threshold, ...)``.

    Parameters
    ----------
    values, weights : sequence of array_like
        One 1-D array-like of values and one of weights per level.
    threshold : float or array_like
        The threshold, or an array of thresholds.
    threads, progress, executor, method, tail, comparison, memory_limit
        As for `LevelTable.prodsum`.

    Returns
    -------
    float or ndarray

    Examples
    --------
    >>> prodsum([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]], 10)
    0.1875
    """
    result, found = _sums(LevelTable(values, weights)._core, threshold, threads=threads,
                          progress=progress, executor=executor, method=method, tail=tail,
                          comparison=comparison, memory_limit=memory_limit)
    issue(found, stacklevel=2)
    return result
