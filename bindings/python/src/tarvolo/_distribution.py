"""Distribution objects of level and score tables: pmf, cdf, sf, ppf, isf and their logarithms, as scipy.stats' frozen discrete distributions define them."""
from functools import cached_property
from typing import Any, Tuple, Type, TypeVar, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core
from ._convert import float64_array
from ._warnings import issue

Values = Union[np.float64, NDArray[np.float64]]
Self = TypeVar("Self", bound="DiscreteDistribution")


class _Tails:
    """The layer's probabilities at each support point, from the weights as given."""

    def __init__(self, weights: NDArray[np.float64], log: bool) -> None:
        (self.total, self.log_total, self.pmf, self.cdf, self.sf, self.log_pmf, self.log_cdf, self.log_sf,
         self.found) = _core.distribution_tails(weights, log)
        self.usable = len(weights) > 0 and self.total > 0 and np.isfinite(self.log_total)


def _shaped(out: NDArray[np.float64]) -> Values:
    """A 0-d result as a numpy scalar, as scipy.stats gives it."""
    return out[()] if out.ndim == 0 else out


class DiscreteDistribution(Tuple[NDArray[np.float64], NDArray[np.float64]]):
    """A table's whole distribution as a discrete random variable X.

    The pair ``(support, weights)``, as `LevelTable.distribution` and
    `ScoreTable.distribution` always gave it (tuple unpacking and indexing
    read it as before), with the methods of a frozen discrete
    ``scipy.stats`` distribution.

    The weights are a table's, any numbers not negative: the object
    normalises. Every probability is relative to `total`, the weights'
    sum, so that ``pmf(x) = weight(x) / total``; the weights themselves
    are kept as given. Where the total is 0 (every weight 0, or no point
    at all) or infinite, no probability exists: every method gives NaN,
    with a `PrecisionWarning` when first asked.

    Attributes
    ----------
    support : ndarray
        Every point, ascending and each once: the distinct products (level
        tables) or the nearest doubles of the distinct exact sums (score
        tables). scipy's ``support()`` method gives the least and greatest
        point, ``(support[0], support[-1])``.
    weights : ndarray
        Each point's summed weight, as the table's layer gave it (natural
        logarithms of them where `log`).
    log : bool
        Whether `weights` are natural logarithms.
    total, log_total : float
        The weights' sum and its natural logarithm (`total` is infinite or
        0 where the sum lies beyond binary64's range; `log_total` holds it).

    Notes
    -----
    Definitions are scipy's for frozen discrete distributions:
    ``pmf(x)`` the probability at x (0 off the support), ``cdf(x) = P(X <=
    x)``, ``sf(x) = P(X > x)``, ``ppf(q)`` the least point with ``cdf >=
    q``, ``isf(q)`` the least point with ``sf <= q``; ``ppf(0)`` and
    ``isf(1)`` are ``support[0] - 1``, ``ppf(1)`` and ``isf(0)`` the
    greatest point, and q outside [0, 1] or NaN gives NaN; NaN in, NaN out.
    A score table's point is compared exactly: its sum, not its nearest
    double, is or is not at most x.

    The layer (``distribution_tails``) sums each tail from its small side,
    cdf from the bottom and sf from the top, with an exponent of its own,
    so that a tail is accurate where it is tiny: within about ``(k + n)
    2^-53`` relatively for a tail of k of the n points, and its logarithm
    (``logcdf``, ``logsf``, ``logpmf``) holds it far below 1e-308. The
    mean and variance are sums of exact products (``distribution_moments``):
    the mean within 3 units of 2^-53 relatively, the variance within 6
    beside the square of the mean's error (source tree: docs/cxx.md,
    "Distributions as probabilities").

    Examples
    --------
    >>> from tarvolo import ScoreTable
    >>> d = ScoreTable([[0, 1]] * 4, [[3, 1]] * 4).distribution()  # Binomial(4, 1/4), weights adding up to 256
    >>> d.total, d.pmf([0, 4]), d.cdf(1), d.sf(1)
    (256.0, array([0.31640625, 0.00390625]), 0.73828125, 0.26171875)
    >>> d.ppf([0, 0.5, 1]), d.isf(0.05), d.mean(), d.var()
    (array([-1.,  1.,  4.]), 3.0, 1.0, 0.75)
    """

    # How a subclass names its points beside `support`, in its repr.
    _point_name = "support"
    log: bool

    def __new__(cls: Type[Self], support: NDArray[np.float64], weights: NDArray[np.float64],
                log: bool = False) -> Self:
        pair: Tuple[NDArray[np.float64], NDArray[np.float64]] = (support, weights)
        self = tuple.__new__(cls, pair)
        self.__dict__["log"] = bool(log)
        return self

    def __reduce__(self) -> Tuple[Any, ...]:
        # Made anew from what it was given; what it computed is computed again.
        return (type(self), self._given())

    def _given(self) -> Tuple[Any, ...]:
        return (self[0], self[1], self.log)

    def __repr__(self) -> str:
        more = ", log=True" if self.log else ""
        return f"{type(self).__name__}({self._point_name}={self[0]!r}, weights={self[1]!r}{more})"

    @property
    def support(self) -> NDArray[np.float64]:
        return self[0]

    @property
    def weights(self) -> NDArray[np.float64]:
        return self[1]

    def _probabilities(self, stacklevel: int) -> _Tails:
        """The layer's probabilities, made when first asked for, its warnings attributed to the
        frame `stacklevel` frames above this one."""
        tails = self.__dict__.get("_tails")
        if tails is None:
            tails = self.__dict__["_tails"] = _Tails(self[1], self.log)
            issue(tails.found, stacklevel=stacklevel + 1)
        return tails

    @cached_property
    def _rest_signs(self) -> NDArray[np.int8]:
        """For each point, the sign of its exact value minus its double (0: the double is exact)."""
        return np.zeros(len(self[0]), dtype=np.int8)

    @cached_property
    def _above_before(self) -> NDArray[np.intp]:
        """For each k, how many of the first k points lie above their doubles."""
        return np.concatenate((np.zeros(1, dtype=np.intp), np.cumsum(self._rest_signs > 0)))

    @property
    def total(self) -> float:
        return float(self._probabilities(2).total)

    @property
    def log_total(self) -> float:
        return float(self._probabilities(2).log_total)

    def _at(self, x: ArrayLike) -> Tuple[NDArray[np.float64], NDArray[np.intp], NDArray[np.intp]]:
        """x as doubles; how many points are at most x, exactly; the point equal to x, or -1."""
        xs = float64_array(x, "x")
        support = self[0]
        lo = np.searchsorted(support, xs, side="left")
        hi = np.searchsorted(support, xs, side="right")
        # Points of one double are in their exact order: those below it or
        # at it first, those above it last.
        above = self._above_before
        at_most = hi - (above[hi] - above[lo])
        equal = np.full(xs.shape, -1, dtype=np.intp)
        if len(support):
            # The greatest point at most x is x itself where its double is x
            # and exact.
            last = np.maximum(at_most - 1, 0)
            equal = np.where((at_most > lo) & np.isfinite(xs) & (self._rest_signs[last] == 0), last, -1)
        return xs, at_most, equal

    def _evaluate(self, x: ArrayLike, name: str, below: float, by_point: bool) -> Values:
        """The probabilities `name` of the layer's at x: by the point equal to x (`below` off the
        support), or by the greatest point at most x (`below` where none is)."""
        xs, at_most, equal = self._at(x)
        tails = self._probabilities(3)  # the caller of pmf, cdf, ...
        values = getattr(tails, name)
        if not tails.usable:
            return _shaped(np.full(xs.shape, np.nan))
        if by_point:
            out = np.where(equal >= 0, values[np.maximum(equal, 0)], below)
        else:
            out = np.where(at_most > 0, values[np.maximum(at_most - 1, 0)], below)
        out = np.where(np.isnan(xs), np.nan, out)
        return _shaped(np.asarray(out, dtype=np.float64))

    def pmf(self, x: ArrayLike) -> Values:
        """P(X = x): the weight at x over the total, 0 off the support."""
        return self._evaluate(x, "pmf", 0.0, True)

    def logpmf(self, x: ArrayLike) -> Values:
        """ln P(X = x), -inf off the support."""
        return self._evaluate(x, "log_pmf", -np.inf, True)

    def cdf(self, x: ArrayLike) -> Values:
        """P(X <= x), summed from the bottom."""
        return self._evaluate(x, "cdf", 0.0, False)

    def logcdf(self, x: ArrayLike) -> Values:
        """ln P(X <= x)."""
        return self._evaluate(x, "log_cdf", -np.inf, False)

    def sf(self, x: ArrayLike) -> Values:
        """P(X > x), summed from the top."""
        return self._evaluate(x, "sf", 1.0, False)

    def logsf(self, x: ArrayLike) -> Values:
        """ln P(X > x)."""
        return self._evaluate(x, "log_sf", 0.0, False)

    def _quantile(self, q: ArrayLike, lower: bool) -> Values:
        qs = float64_array(q, "q")
        tails = self._probabilities(3)  # the caller of ppf or isf
        out = np.full(qs.shape, np.nan)
        if not tails.usable:
            return _shaped(out)
        support = self[0]
        inside = (qs > 0) & (qs < 1)
        if lower:
            k = np.searchsorted(tails.cdf, qs[inside], side="left")
        else:
            k = np.searchsorted(-tails.sf, -qs[inside], side="left")
        out[inside] = support[np.minimum(k, len(support) - 1)]
        out[qs == (0 if lower else 1)] = support[0] - 1
        out[qs == (1 if lower else 0)] = support[-1]
        return _shaped(out)

    def ppf(self, q: ArrayLike) -> Values:
        """The least point x with cdf(x) >= q (the inverse of cdf)."""
        return self._quantile(q, True)

    def isf(self, q: ArrayLike) -> Values:
        """The least point x with sf(x) <= q (the inverse of sf)."""
        return self._quantile(q, False)

    def median(self) -> np.float64:
        """ppf(0.5)."""
        return np.float64(self.ppf(0.5))

    @cached_property
    def _moments(self) -> Tuple[float, float]:
        return _core.distribution_moments(self[0], self[1], self.log)

    def mean(self) -> np.float64:
        """E[X], relative to the total."""
        return np.float64(self._moments[0])

    def var(self) -> np.float64:
        """E[(X - E[X])^2], relative to the total."""
        return np.float64(self._moments[1])

    def std(self) -> np.float64:
        """The square root of var()."""
        return np.float64(np.sqrt(self._moments[1]))


class Distribution(DiscreteDistribution):
    """A product's whole distribution: its distinct values, ascending, and the weight of each.

    A `DiscreteDistribution` whose `support` is also named `products`:
    ``products, weights = table.distribution()`` reads it as before.
    """

    _point_name = "products"

    @property
    def products(self) -> NDArray[np.float64]:
        return self[0]


class ScoreDistribution(DiscreteDistribution):
    """A score sum's whole distribution: every sum of positive weight, ascending, and its weight.

    A `DiscreteDistribution` whose `support` is also named `scores`, the
    nearest doubles of the exact sums, and whose exact sums are kept:
    point i is ``parts[parts_first[i]:parts_first[i + 1]]`` added up
    exactly (doubles decreasing in magnitude, the first the nearest
    double; one part where the sum is a double, or where it lies beyond
    binary64's range and its one part is an infinity).
    """

    _point_name = "scores"
    parts_first: NDArray[np.uint64]
    parts: NDArray[np.float64]

    def __new__(cls, scores: NDArray[np.float64], weights: NDArray[np.float64], log: bool = False,
                parts_first: Any = None, parts: Any = None) -> "ScoreDistribution":
        self = super().__new__(cls, scores, weights, log)
        if parts_first is None:  # every sum a double
            parts_first, parts = np.arange(len(scores) + 1, dtype=np.uint64), np.array(scores, dtype=np.float64)
        self.__dict__["parts_first"] = np.asarray(parts_first)
        self.__dict__["parts"] = np.asarray(parts)
        return self

    def _given(self) -> Tuple[Any, ...]:
        return (self[0], self[1], self.log, self.parts_first, self.parts)

    @property
    def scores(self) -> NDArray[np.float64]:
        return self[0]

    @cached_property
    def _rest_signs(self) -> NDArray[np.int8]:
        first = self.parts_first.astype(np.intp)
        counts = np.diff(first)
        second = self.parts[np.minimum(first[:-1] + 1, max(len(self.parts) - 1, 0))] if len(self.parts) else \
            np.zeros(0)
        return np.where(counts >= 2, np.sign(second), 0).astype(np.int8)
