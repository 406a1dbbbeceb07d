"""tarvolo: threshold-pruned product sums over level tables, bit for bit, on every core or a cluster.

`LevelTable` builds a table from items (sorted, with safe bounds, checked)
and sums it with `LevelTable.prodsum`, by default by the method that the
layer's estimates choose, comparing each exact product with the threshold
(or by the module's walk, meet in the middle or merge, over either tail
and by the exact or the module's single-precision comparison);
`prodsum` does both in one call.
`ScoreTable` gives the distribution and tails of sums of independent
discrete scores (dice, Poisson-binomial counts), the sums exact, with
logarithms for tails far below 1e-308.
The `distribution` of either kind of table is a `DiscreteDistribution`
with scipy.stats' pmf, cdf, sf, ppf, isf, their logarithms, mean, var
and std, relative to the weights' total.
`pvalue_level` gives a discrete test's attainable p-values and their
probabilities, and `combine_pvalues` the exact p-value of such tests
combined by any of `scipy.stats.combine_pvalues`' methods (Fisher's,
Pearson's, Tippett's, Stouffer's, Mudholkar and George's).
`prodrecfunction`, `recfun`, `cumsum` and `sum` are the library's raw
routines on arrays as given, with every extent checked before they run,
and always the single-precision test.
Sums warn with `PrecisionWarning` of thresholds that the single-precision
test cannot answer as asked, or that underflowed below binary64's normal
range, and with `MemoryLimitWarning` where a memory
limit moves meet's split; bounds with `ConvergenceWarning` where a limit
stopped them before rtol, and combined p-values with `BoundsWarning` where
they are bracketed by bounds.  A sum on a Dask cluster raises
`BatchLostError` where a batch was lost with its workers and could not be
run again.
"""
from ._core import version as _version
from ._distributed import BatchLostError
from ._pvalues import CombinedPvalue, PvalueLevel, combine_pvalues, pvalue_level
from ._raw import cumsum, prodrecfunction, recfun, sum
from ._distribution import DiscreteDistribution, Distribution, ScoreDistribution
from ._scores import ScoreTable
from ._table import Bounds, LevelTable, prodsum
from ._warnings import BoundsWarning, ConvergenceWarning, MemoryLimitWarning, PrecisionWarning

__version__: str = _version()

__all__ = ["LevelTable", "prodsum", "DiscreteDistribution", "Distribution", "Bounds", "ScoreTable",
           "ScoreDistribution", "pvalue_level", "PvalueLevel",
           "combine_pvalues", "CombinedPvalue", "prodrecfunction", "recfun", "cumsum", "sum",
           "PrecisionWarning", "MemoryLimitWarning", "ConvergenceWarning", "BoundsWarning",
           "BatchLostError", "__version__"]
