"""The warnings that sums and bounds carry: the C++ layer's, issued as Python warnings of tarvolo's own categories."""
from __future__ import annotations

import warnings
from typing import Sequence

from . import _core


class PrecisionWarning(UserWarning):
    """A threshold that the single-precision test cannot answer as asked.

    Beyond binary32's normal range (a positive threshold below about
    1.18e-38 or a finite one above 3.40e38), the test rounds products and
    threshold to binary32 where products that the threshold separates
    become equal, so the sum is not P(product >= threshold). The sum is
    still returned, as the test gives it; ``comparison='exact'`` (by
    ``method='meet'``) compares the products themselves, and does not warn.
    """


class MemoryLimitWarning(UserWarning):
    """Meet's split moved by a memory limit, the one given or this machine's.

    More levels are walked and fewer listed (slower), and the weight
    products are added in another order than on every machine without a
    limit, so that the sums' last bits may differ.
    """


class ConvergenceWarning(UserWarning):
    """Certified bounds that a limit stopped before they came within rtol of each other.

    ``memory_limit`` (or its default, 1 GiB) or the finest grid ended the
    refinement of `LevelTable.prodsum_bounds` first. The bounds returned
    still hold, only wider than asked; ``converged`` says which
    thresholds they are for. Issued once the work is done.
    """


class BoundsWarning(UserWarning):
    """A combined p-value that no exact method reaches, bracketed by certified bounds instead.

    `combine_pvalues` gives the bounds' upper end as its p-value (a
    conservative one), with ``exact=False`` and ``method='bounds'``.
    """


_CATEGORIES = {_core.WarningKind.precision: PrecisionWarning,
               _core.WarningKind.memory: MemoryLimitWarning,
               _core.WarningKind.convergence: ConvergenceWarning,
               _core.WarningKind.bounds: BoundsWarning}


def issue(found: Sequence[_core.LayerWarning], stacklevel: int) -> None:
    """Issues the layer's warnings with its messages, each attributed to the frame `stacklevel`
    frames above the caller (1: the caller itself)."""
    for kind, message in found:
        warnings.warn(message, _CATEGORIES[kind], stacklevel=stacklevel + 1)
