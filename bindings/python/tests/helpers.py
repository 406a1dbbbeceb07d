"""Helpers the tests share: bit-for-bit comparison and tables of long walks."""
import numpy as np

import tarvolo


def same_bits(a, b):
    """Whether two doubles, or arrays of them, have the same bits, any NaN matching any NaN."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan = np.isnan(a)
    return bool(np.array_equal(nan, np.isnan(b))) and a[~nan].tobytes() == b[~nan].tobytes()


def all_pass_table(nlevels, items, seed):
    """Random values in (0, 1]: with threshold 0 every one of items**nlevels combinations passes."""
    rng = np.random.default_rng(seed)
    values = [1 - rng.random(items) for _ in range(nlevels)]
    weights = [rng.random(items) for _ in range(nlevels)]
    return tarvolo.LevelTable(values, weights)
