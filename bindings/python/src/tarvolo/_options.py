"""The keyword options of sums, checked and converted for the extension: names to its enums, counts to integers."""
from __future__ import annotations

import operator
from typing import Any, Callable, Literal, Optional, Union, get_args

import numpy as np

from . import _core

#: A progress callable: called with the tasks done and their total.
ProgressFn = Callable[[int, int], Any]
Progress = Union[bool, ProgressFn]

# The names of methods, tails and comparisons are the layer's, as the extension's enums hold them
# (in the layer's order): calls check them against those.  The Literals below say the same names
# to type checkers only, which cannot read the extension; test_options checks that they are the
# layer's.  "auto" is the method that the layer's estimates choose, which may keep memory.
Method = Literal["walk", "meet", "merge", "auto"]
Tail = Literal["upper", "lower"]
Comparison = Literal["single", "exact"]
# Names the package has of its own: one Literal each; a name is the extension's enum value of the
# same name (with '_' for the '-' or '.' of Alternative's, which takes R's spelling too).
Alternative = Literal["greater", "less", "two-sided", "two.sided"]

# The largest size_t, which the layer's memory limit is.
_SIZE_MAX = int(np.iinfo(np.uintp).max)


def choice(x: Any, name: str, names: Any, enum: Any) -> Any:
    """`x`, one of the names of `names` (a Literal, or an extension's enum: its members' names), as
    the value of that name in the extension's `enum` (None: the name itself): TypeError for
    anything but a string, ValueError for another string."""
    allowed = tuple(names.__members__) if hasattr(names, "__members__") else get_args(names)
    said = " or ".join(", ".join(repr(n) for n in allowed).rsplit(", ", 1))
    if not isinstance(x, str):
        raise TypeError(f"{name}: must be {said}, not {type(x).__name__} {x!r}")
    if x not in allowed:
        raise ValueError(f"{name}: must be {said}, not {x!r}")
    return x if enum is None else enum.__members__[x.replace("-", "_").replace(".", "_")]


def _count(x: Any, name: str, what: str, most: int) -> int:
    """`x` as an integer from 1 to `most`: TypeError for anything but an integer (a bool too),
    ValueError for one outside."""
    if isinstance(x, bool) or not hasattr(type(x), "__index__"):
        raise TypeError(f"{name}: must be {what} or None, not {type(x).__name__} {x!r}")
    n = operator.index(x)
    if not 1 <= n <= most:
        raise ValueError(f"{name}: must be {what} or None, not {n}")
    return n


def memory_limit(limit: Optional[int], method: Optional[str] = None) -> int:
    """The memory limit in bytes, 0 for None; with `method`, only for methods that keep memory."""
    if limit is None:
        return 0  # the layer's word for the split that every machine takes
    n = _count(limit, "memory_limit", "a positive number of bytes", _SIZE_MAX)
    if method is not None and method not in _core.METHODS_WITH_MEMORY:
        kept = " or ".join(", ".join(repr(m) for m in _core.METHODS_WITH_MEMORY).rsplit(", ", 1))
        raise ValueError(f"memory_limit: only method={kept} keeps lists or states in memory; give "
                         f"memory_limit only with one of them, not with method={method!r}")
    return n


def threads(count: Optional[int]) -> int:
    """The number of threads, 0 for None."""
    if count is None:
        return 0  # the layer's word for every processor this process may run on
    return _count(count, "threads", "a positive integer", 2**32 - 1)


class Bar:
    """A tqdm bar on stderr over a call's tasks, drawn from the progress calls.

    While a meet is planned its reports give a total of 0: the bar appears
    with the first report that gives the total.
    """

    def __init__(self, desc: str = "prodsum") -> None:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress=True draws its bar with tqdm, which is not installed "
                              "(Debian: python3-tqdm; pip: tqdm)") from None
        self._tqdm = tqdm
        self._desc = desc
        self._bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        if total == 0:
            return
        if self._bar is None:
            self._bar = self._tqdm(total=total, unit="task", desc=self._desc)
        elif self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    @property
    def report(self) -> ProgressFn:
        return self

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


class NoBar:
    """The progress callable given, or None, with nothing to close."""

    def __init__(self, report: Optional[ProgressFn]) -> None:
        self.report = report

    def close(self) -> None:
        pass


def reporter(progress: Progress, desc: str = "prodsum") -> Union[Bar, NoBar]:
    """What `progress` asks for: a bar, a callable of the caller's, or nothing; its `report` is
    what the extension and the executors call, and `close()` ends it."""
    if progress is True:
        return Bar(desc)
    if progress is False or progress is None:
        return NoBar(None)
    if callable(progress):
        return NoBar(progress)
    raise TypeError(f"progress: must be True, False or a callable(done, total), not "
                    f"{type(progress).__name__} {progress!r}")
