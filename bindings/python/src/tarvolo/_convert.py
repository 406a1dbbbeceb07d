"""Array-likes to the contiguous float64 and int32 arrays that the extension takes, losing nothing.

What is not numbers of the kind asked for is refused with TypeError; numbers that would not
convert without loss, or arrays of the wrong shape, with ValueError.
"""
from __future__ import annotations

import operator
from typing import Any

import numpy as np
from numpy.typing import NDArray

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
# Integers of this magnitude and below are exact in binary64.
_EXACT_INT = 2**53


def _describe(a: np.ndarray) -> str:
    kinds = {"c": "complex numbers", "O": "Python objects", "U": "strings", "S": "bytes",
             "M": "dates", "m": "time spans", "V": "records"}
    return f"{kinds.get(a.dtype.kind, 'values')} ({a.dtype})"


def _entry(a: np.ndarray, flat_index: int, shown: Any) -> str:
    """Entry `flat_index` of `a`, where it sits and what it holds."""
    if a.ndim == 0:
        return f"{shown}"
    if a.ndim == 1:
        return f"entry {flat_index} ({shown})"
    return f"entry {tuple(int(i) for i in np.unravel_index(flat_index, a.shape))} ({shown})"


def _as_array(x: Any, name: str, numbers: str) -> np.ndarray:
    """np.asarray(x), its refusal said with `name`: TypeError or ValueError as numpy raised it."""
    try:
        return np.asarray(x)
    except (ValueError, TypeError) as e:
        raise type(e)(f"{name}: not an array of {numbers} ({e})") from None


def float64_array(x: Any, name: str) -> NDArray[np.float64]:
    """`x` as a C-contiguous float64 array of its own shape, or an error naming `name`.

    Floats of any width, integers and booleans are taken when every entry
    has the same value in binary64 (ValueError otherwise); anything else is
    refused with TypeError.
    """
    a = _as_array(x, name, "numbers")
    kind = a.dtype.kind
    if kind not in "fiub":
        if a.ndim == 0 and kind == "O":
            raise TypeError(f"{name}: must be a real number or an array of them, not "
                            f"{type(x).__name__} {x!r}")
        raise TypeError(f"{name}: holds {_describe(a)}, not real numbers")
    out = np.asarray(a, dtype=np.float64, order="C")
    if kind == "f" and a.dtype.itemsize > 8:
        with np.errstate(all="ignore"):
            lost = ~((out.astype(a.dtype) == a) | (np.isnan(a) & np.isnan(out)))
        if lost.any():
            k = int(np.flatnonzero(lost)[0])
            raise ValueError(f"{name}: {_entry(a, k, repr(a.flat[k]))} is not a binary64 value; "
                             f"converting it to float64 would round it")
    elif kind in "iu":
        big = a > _EXACT_INT if kind == "u" else (a > _EXACT_INT) | (a < -_EXACT_INT)
        for k in np.flatnonzero(big):
            if int(out.flat[k]) != int(a.flat[k]):
                raise ValueError(f"{name}: {_entry(a, int(k), int(a.flat[k]))} has no exact "
                                 f"binary64 value; converting it to float64 would round it")
    return out


def float64_vector(x: Any, name: str) -> NDArray[np.float64]:
    """`x` as a 1-D C-contiguous float64 array."""
    out = float64_array(x, name)
    if out.ndim != 1:
        raise ValueError(f"{name}: must be a 1-D array, not {_shape(out)}")
    return out


def float64_scalar(x: Any, name: str) -> float:
    """`x` as one binary64 number."""
    out = float64_array(x, name)
    if out.ndim != 0:
        raise ValueError(f"{name}: must be a single number, not {_shape(out)}")
    return float(out)


def int32_vector(x: Any, name: str) -> NDArray[np.int32]:
    """`x` as a 1-D C-contiguous int32 array: integers within int32, nothing else."""
    a = _as_array(x, name, "integers")
    if a.ndim != 1:
        raise ValueError(f"{name}: must be a 1-D array, not {_shape(a)}")
    kind = a.dtype.kind
    if a.size == 0 and kind in "fiub":
        # [] comes from numpy as float64: an empty array loses nothing.
        return np.zeros(0, dtype=np.int32)
    if kind == "f":
        raise TypeError(f"{name}: holds floating-point numbers ({a.dtype}); it takes integers, "
                        f"which a float would only stand for")
    if kind not in "iub":
        raise TypeError(f"{name}: holds {_describe(a)}, not integers")
    if kind in "iu" and a.dtype.itemsize >= 4 and a.dtype != np.int32:
        outside = (a > _INT32_MAX) if kind == "u" else (a < _INT32_MIN) | (a > _INT32_MAX)
        if outside.any():
            k = int(np.flatnonzero(outside)[0])
            raise ValueError(f"{name}: entry {k} ({int(a[k])}) does not fit in int32")
    return np.asarray(a, dtype=np.int32, order="C")


def int32_scalar(x: Any, name: str) -> int:
    """`x` as one int32: an integer (not a float) within int32."""
    try:
        v = operator.index(x)
    except TypeError:
        raise TypeError(f"{name}: must be an integer, not {type(x).__name__} {x!r}") from None
    if not _INT32_MIN <= v <= _INT32_MAX:
        raise ValueError(f"{name}: {v} does not fit in int32")
    return v


def _shape(a: np.ndarray) -> str:
    if a.ndim == 0:
        return "a single number"
    return f"an array of shape {a.shape}"
