"""The module's four routines on arrays as given: no sorting, no bounds, every extent checked first."""
from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core
from ._convert import float64_scalar, float64_vector, int32_scalar, int32_vector


def prodrecfunction(threshold: float, values: ArrayLike, weights: ArrayLike, counts: ArrayLike,
                    bounds: ArrayLike) -> float:
    """The module's threshold-pruned product sum over a level table, as given.

    Parameters
    ----------
    threshold : float
    values, weights : array_like of float
        Every level's items, level 0 first; item i of level l at index
        offsets[l] + i, with offsets the running sums of `counts`.
    counts : array_like of int
        Items per level; ``len(counts)`` is the number of levels.
    bounds : array_like of float
        bounds[l] multiplies the value product in the bound test at level
        l - 1; one entry per level when there are two levels or more.

    Returns
    -------
    float
        The walk's sum, whatever the table: the module neither sorts nor
        bounds, so an unsorted level or a low bound can leave combinations
        out (`LevelTable` makes tables for which it does not).

    Raises
    ------
    TypeError
        For an argument that does not hold numbers of its kind (a float
        for a count, a string for a value), naming it.
    ValueError
        When an array cannot be converted without loss (an integer that
        binary64 cannot hold, a count beyond int32), has the wrong shape,
        or does not hold what the walk can read, naming the argument and
        the level from 0.
    """
    return _core.prodrecfunction(float64_scalar(threshold, "threshold"),
                                 float64_vector(values, "values"),
                                 float64_vector(weights, "weights"),
                                 int32_vector(counts, "counts"),
                                 float64_vector(bounds, "bounds"))


def recfun(level: int, valueprod: float, weightprod: float, threshold: float, values: ArrayLike,
           weights: ArrayLike, counts: ArrayLike, offsets: ArrayLike, bounds: ArrayLike) -> float:
    """The module's walk from one level with given products, over a table with its own offsets.

    Parameters
    ----------
    level : int
        The level to start at, from 0.
    valueprod, weightprod : float
        The value and weight products of the items chosen above `level`.
    threshold : float
    values, weights : array_like of float
    counts : array_like of int
        Items per level; ``len(counts)`` is the number of levels.
    offsets : array_like of int
        offsets[l] locates level l in values and weights; levels may lie
        anywhere in them, in any order, even overlap.
    bounds : array_like of float

    Returns
    -------
    float

    Raises
    ------
    TypeError
        For an argument that does not hold numbers of its kind, as for
        `prodrecfunction`.
    ValueError
        For a level that is not one of the table's, or arrays that do not
        hold what the walk from `level` can read.
    """
    return _core.recfun(int32_scalar(level, "level"), float64_scalar(valueprod, "valueprod"),
                        float64_scalar(weightprod, "weightprod"),
                        float64_scalar(threshold, "threshold"),
                        float64_vector(values, "values"), float64_vector(weights, "weights"),
                        int32_vector(counts, "counts"), int32_vector(offsets, "offsets"),
                        float64_vector(bounds, "bounds"))


def cumsum(x: ArrayLike) -> NDArray[np.int32]:
    """The running sums of int32 entries, from 0: ``len(x) + 1`` of them, wrapping modulo 2**32.

    Parameters
    ----------
    x : array_like of int
        Integers within int32.

    Returns
    -------
    ndarray of int32
        ``out[0] = 0`` and ``out[i + 1] = out[i] + x[i]``, two's complement.
    """
    return _core.cumsum(int32_vector(x, "x"))


def sum(x: ArrayLike) -> float:
    """``(((+0.0 + x[0]) + x[1]) + ...)``, each addition one binary64 operation.

    Parameters
    ----------
    x : array_like of float

    Returns
    -------
    float
    """
    return _core.sum(float64_vector(x, "x"))
