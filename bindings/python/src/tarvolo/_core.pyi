# Types of the extension module tarvolo._core, which takes arrays already converted.
from typing import Any, Callable, ClassVar, Optional

import numpy as np
from numpy.typing import NDArray

class WarningKind:
    precision: ClassVar[WarningKind]
    memory: ClassVar[WarningKind]
    convergence: ClassVar[WarningKind]
    bounds: ClassVar[WarningKind]

# A warning of the layer: its kind and its message.
LayerWarning = tuple[WarningKind, str]

class Method:
    walk: ClassVar[Method]
    meet: ClassVar[Method]
    merge: ClassVar[Method]
    auto: ClassVar[Method]
    @property
    def name(self) -> str: ...
    __members__: ClassVar[dict[str, Method]]

class Tail:
    upper: ClassVar[Tail]
    lower: ClassVar[Tail]
    __members__: ClassVar[dict[str, Tail]]

class Comparison:
    single: ClassVar[Comparison]
    exact: ClassVar[Comparison]
    __members__: ClassVar[dict[str, Comparison]]

class Combination:
    fisher: ClassVar[Combination]
    pearson: ClassVar[Combination]
    tippett: ClassVar[Combination]
    stouffer: ClassVar[Combination]
    mudholkar_george: ClassVar[Combination]
    __members__: ClassVar[dict[str, Combination]]
class Alternative:
    greater: ClassVar[Alternative]
    less: ClassVar[Alternative]
    two_sided: ClassVar[Alternative]
    __members__: ClassVar[dict[str, Alternative]]

# progress(done, total), or None: the call reports to it, and sees Ctrl-C, either way.
Report = Optional[Callable[[int, int], Any]]

class Table:
    @staticmethod
    def build(values: list[NDArray[np.float64]], weights: list[NDArray[np.float64]]) -> Table: ...
    @property
    def nlevels(self) -> int: ...
    # 32 hex digits naming the table's arrays: equal tables, in any process, have the same.
    @property
    def digest(self) -> str: ...
    @property
    def counts(self) -> NDArray[np.int32]: ...
    @property
    def offsets(self) -> NDArray[np.int32]: ...
    @property
    def values(self) -> NDArray[np.float64]: ...
    @property
    def weights(self) -> NDArray[np.float64]: ...
    @property
    def bounds(self) -> NDArray[np.float64]: ...
    # Pickled as (counts, values, weights, bounds), restored from them by the layer.
    def __getstate__(self) -> tuple[NDArray[np.int32], NDArray[np.float64], NDArray[np.float64],
                                    NDArray[np.float64]]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

class ScoreTable:
    @staticmethod
    def build(scores: list[NDArray[np.float64]], weights: list[NDArray[np.float64]]) -> ScoreTable: ...
    @property
    def nlevels(self) -> int: ...
    @property
    def offsets(self) -> NDArray[np.uint64]: ...
    @property
    def scores(self) -> NDArray[np.float64]: ...
    @property
    def weights(self) -> NDArray[np.float64]: ...
    @property
    def lattice_step(self) -> float: ...
    # 64 hex digits naming the table's arrays, never those of a level table.
    @property
    def digest(self) -> str: ...
    # Pickled as (offsets, scores, weights, digest), restored by the layer unless the arrays have another digest.
    def __getstate__(self) -> tuple[NDArray[np.uint64], NDArray[np.float64], NDArray[np.float64], str]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

# A sum cut into batches for `workers` workers of `worker_threads` threads each.
class Plan:
    def __init__(self, table: Table, thresholds: NDArray[np.float64], report: Report, method: Method,
                 tail: Tail, comparison: Comparison, memory_limit: int, workers: int,
                 worker_threads: int, table_in_every_batch: bool) -> None: ...
    # Each batch's bytes and its number of tasks.
    def batches(self) -> list[tuple[bytes, int]]: ...
    def warnings(self) -> list[LayerWarning]: ...
    # The same of a score table's sums.
    @staticmethod
    def of_scores(table: ScoreTable, thresholds: NDArray[np.float64], report: Report, method: Method,
                  tail: Tail, atol: float, log: bool, memory_limit: int, workers: int,
                  worker_threads: int, table_in_every_batch: bool) -> Plan: ...
    # The sums, from each batch's result in the order of batches().
    def fold(self, results: list[bytes]) -> NDArray[np.float64]: ...
    # The same, and the warnings that only the results tell (score sums that doubles do not hold).
    def fold_warned(self, results: list[bytes]) -> tuple[NDArray[np.float64], list[LayerWarning]]: ...

# Runs any batch of its table's plans, keeping what they build for it.
class Worker:
    def __init__(self, table: Table, memory_limit: int = 0) -> None: ...
    @property
    def digest(self) -> str: ...
    @property
    def memory_limit(self) -> int: ...
    def holds(self, table: Table) -> bool: ...
    def run(self, batch: bytes, threads: int) -> bytes: ...
    # This process's Worker of the table within the memory limit, kept by the layer.
    @staticmethod
    def kept(table: Table, memory_limit: int) -> Worker: ...
    # The digests of the tables whose Workers the layer keeps, the most recently used first.
    @staticmethod
    def kept_digests() -> list[str]: ...

# Runs any batch of its score table's plans; it keeps nothing between them.
class ScoreWorker:
    def __init__(self, table: ScoreTable, memory_limit: int = 0) -> None: ...
    @property
    def digest(self) -> str: ...
    def run(self, batch: bytes, threads: int) -> bytes: ...

def prodsum(table: Table, thresholds: NDArray[np.float64], threads: int, report: Report, method: Method,
            tail: Tail, comparison: Comparison,
            memory_limit: int) -> tuple[NDArray[np.float64], list[LayerWarning]]: ...
# The method that `method` stands for on the table, thresholds and event.
def chosen_method(table: Table, thresholds: NDArray[np.float64], method: Method, tail: Tail,
                  comparison: Comparison, memory_limit: int) -> Method: ...
# (products, weights).
def distribution(table: Table, threads: int, report: Report,
                 memory_limit: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
# (lower, upper, converged, warnings).
def prodsum_bounds(table: Table, thresholds: NDArray[np.float64], rtol: float, threads: int,
                   report: Report, tail: Tail, comparison: Comparison, memory_limit: int
                   ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.bool_],
                              list[LayerWarning]]: ...
# A score table's sums (their logarithms where `log`), and the warnings.
def score_prodsum(table: ScoreTable, thresholds: NDArray[np.float64], threads: int, report: Report,
                  method: Method, tail: Tail, atol: float, log: bool,
                  memory_limit: int) -> tuple[NDArray[np.float64], list[LayerWarning]]: ...
# A score table's bounds (their logarithms where `log`): (lower, upper, converged, warnings).
def score_prodsum_bounds(table: ScoreTable, thresholds: NDArray[np.float64], rtol: float, threads: int,
                         report: Report, tail: Tail, atol: float, log: bool, memory_limit: int
                         ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.bool_],
                                    list[LayerWarning]]: ...
def score_chosen_method(table: ScoreTable, thresholds: NDArray[np.float64], method: Method, tail: Tail,
                        memory_limit: int) -> Method: ...
# (scores, weights, parts_first, parts, warnings).
def score_distribution(table: ScoreTable, threads: int, report: Report, log: bool, memory_limit: int
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.uint64],
                                  NDArray[np.float64], list[LayerWarning]]: ...
# A distribution's probabilities from its weights (logarithms where log):
# (total, log_total, pmf, cdf, sf, log_pmf, log_cdf, log_sf, warnings).
def distribution_tails(weights: NDArray[np.float64], log: bool
                       ) -> tuple[float, float, NDArray[np.float64], NDArray[np.float64], NDArray[np.float64],
                                  NDArray[np.float64], NDArray[np.float64], NDArray[np.float64],
                                  list[LayerWarning]]: ...
# (mean, var) of the weights over the support.
def distribution_moments(support: NDArray[np.float64], weights: NDArray[np.float64], log: bool
                         ) -> tuple[float, float]: ...
# The layer's default_tie_rtol and pmf_total_slack_per_outcome.
DEFAULT_TIE_RTOL: float
# The names of the methods that keep lists or states whose memory a limit bounds.
METHODS_WITH_MEMORY: tuple[str, ...]
PMF_TOTAL_SLACK_PER_OUTCOME: float
def pvalue_level(pmf: NDArray[np.float64],
                 alternative: Alternative, tie_rtol: float) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
# (statistic, pvalue, lower, upper, exact, method, warnings).
def combine_pvalues(observed: NDArray[np.float64],
                    nulls: list[tuple[NDArray[np.float64], NDArray[np.float64]]], method: Combination,
                    weights: Optional[NDArray[np.float64]], threads: int, report: Report, memory_limit: int,
                    tie_rtol: float, rtol: float, max_seconds: float
                    ) -> tuple[float, float, float, float, bool, str, list[LayerWarning]]: ...
def prodrecfunction(threshold: float, values: NDArray[np.float64], weights: NDArray[np.float64],
                    counts: NDArray[np.int32], bounds: NDArray[np.float64]) -> float: ...
def recfun(level: int, valueprod: float, weightprod: float, threshold: float,
           values: NDArray[np.float64], weights: NDArray[np.float64], counts: NDArray[np.int32],
           offsets: NDArray[np.int32], bounds: NDArray[np.float64]) -> float: ...
def cumsum(x: NDArray[np.int32]) -> NDArray[np.int32]: ...
def sum(x: NDArray[np.float64]) -> float: ...
def version() -> str: ...
