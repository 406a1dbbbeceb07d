"""The raw routines: the bits of libtarvolo.so through ctypes, and the refusal of arrays that do not fit."""
import math

import numpy as np
import pytest

import tarvolo
from helpers import same_bits

# Doubles that the routines should meet: zeros of both signs, infinities,
# NaN, subnormals, extremes and binary32 rounding boundaries.
SPECIALS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324,
            2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
            3.4028234663852886e38, 3.4028235677973366e38, 1.401298464324817e-45,
            7.006492321624085e-46, 2.0**-150, 1 + 2**-24, 1 + 2**-23, 1 - 2**-25, 2.0**53, 1e300]


class Draw:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def wild(self):
        """A special double, or eight random bytes, or an ordinary number."""
        pick = self.rng.integers(3)
        if pick == 0:
            return SPECIALS[self.rng.integers(len(SPECIALS))]
        if pick == 1:
            return float(np.frombuffer(self.rng.bytes(8), dtype=np.float64)[0])
        return float(self.rng.standard_normal() * 4)

    def wilds(self, n):
        return np.array([self.wild() for _ in range(n)], dtype=np.float64)


def ordered_table(d):
    """Levels sorted by non-increasing value in [0, 1], bounds that cover the levels below."""
    nlevels = int(d.rng.integers(1, 5))
    counts = d.rng.integers(1, 7, size=nlevels)
    levels = [np.sort(d.rng.random(n))[::-1] for n in counts]
    bounds = np.ones(nlevels)
    for l in range(nlevels - 1, 0, -1):
        bounds[l] = levels[l][0] * (bounds[l + 1] if l + 1 < nlevels else 1.0)
    threshold = float(np.prod([d.rng.choice(level) for level in levels]))
    return (threshold, np.concatenate(levels), d.rng.standard_normal(counts.sum()), counts, bounds)


def wild_table(d):
    """Anything goes: unsorted items, special values, counts of zero and below, any bounds."""
    nlevels = int(d.rng.integers(1, 5))
    counts = d.rng.integers(-2, 6, size=nlevels)
    # Items for every level up to the first without any, as the walk can read.
    total = 0
    for c in counts:
        if c <= 0:
            break
        total += c
    return (d.wild(), d.wilds(total), d.wilds(total), counts, d.wilds(nlevels))


def wild_recfun_call(d):
    """Offsets scattered over the item arrays, any level, any starting products."""
    nlevels = int(d.rng.integers(1, 5))
    counts = d.rng.integers(0, 5, size=nlevels)
    size = int(d.rng.integers(4, 12))
    offsets = np.array([d.rng.integers(0, size - c + 1) for c in counts])
    level = int(d.rng.integers(nlevels))
    return (level, d.wild(), d.wild(), d.wild(), d.wilds(size), d.wilds(size), counts, offsets,
            d.wilds(nlevels))


@pytest.mark.parametrize("make, seed", [(ordered_table, 1), (wild_table, 2)])
def test_prodrecfunction_has_the_bits_of_the_library(native, make, seed):
    d = Draw(seed)
    for _ in range(400):
        args = make(d)
        assert same_bits(tarvolo.prodrecfunction(*args), native.prodrecfunction(*args)), args


def test_recfun_has_the_bits_of_the_library(native):
    d = Draw(7)
    for _ in range(400):
        args = wild_recfun_call(d)
        assert same_bits(tarvolo.recfun(*args), native.recfun(*args)), args


def test_cumsum_has_the_bits_of_the_library(native):
    rng = np.random.default_rng(8)
    extremes = np.array([2**31 - 1, -(2**31), 0, 1, -1])
    for n in list(range(0, 20)) + [1000, 4099]:
        x = rng.integers(-(2**31), 2**31, size=n)
        some = rng.random(n) < 0.3
        x[some] = rng.choice(extremes, size=int(some.sum()))
        out = tarvolo.cumsum(x)
        assert out.dtype == np.int32 and out.shape == (n + 1,)
        assert np.array_equal(out, native.cumsum(x))
    assert tarvolo.cumsum([2**31 - 1, 1]).tolist() == [0, 2**31 - 1, -(2**31)]


def test_sum_has_the_bits_of_the_library(native):
    d = Draw(9)
    for n in list(range(0, 12)) + [100, 1001]:
        for _ in range(20):
            x = d.wilds(n)
            assert same_bits(tarvolo.sum(x), native.sum(x))
    assert tarvolo.sum([1.0, 2.0**53, -(2.0**53)]) == 0.0


def test_built_tables_walked_on_threads_have_the_bits_of_the_library(native):
    rng = np.random.default_rng(10)
    for nlevels, items in [(3, 60), (5, 12), (1, 500)]:
        table = tarvolo.LevelTable([rng.random(items) for _ in range(nlevels)],
                                   [rng.standard_normal(items) for _ in range(nlevels)])
        for t in [0.0, 1e-6, 0.01, 0.3]:
            expected = native.prodrecfunction(t, table.values, table.weights, table.counts,
                                              table.bounds)
            assert same_bits(table.prodsum(t, method="walk", comparison="single"), expected)


@pytest.mark.parametrize("convert, arg, expected", [
    (tarvolo.cumsum, np.array([1, 2], dtype=np.int8), [0, 1, 3]),
    (tarvolo.cumsum, np.array([3, 4], dtype=np.uint32), [0, 3, 7]),
    (tarvolo.cumsum, [True, True], [0, 1, 2]),
    (tarvolo.cumsum, [], [0]),
    (tarvolo.cumsum, np.arange(10)[::3], [0, 0, 3, 9, 18]),
    (tarvolo.sum, np.array([0.1, 0.2], dtype=np.float32), float(np.float32(0.1)) + float(np.float32(0.2))),
    (tarvolo.sum, [2**53, 2], 2.0**53 + 2),
    (tarvolo.sum, np.array([1.5, 2.5], dtype=np.longdouble), 4.0),
    (tarvolo.sum, [], 0.0),
])
def test_arrays_that_convert_without_loss(convert, arg, expected):
    assert np.array_equal(convert(arg), expected)


V3, W3, C3, B3 = [3.0, 2.0, 2.0, 1.0, 4.0, 1.0], [0.5, 0.5, 0.5, 0.5, 0.25, 0.75], [2, 2, 2], [0, 8, 4]


@pytest.mark.parametrize("error, call, message", [
    # Extents: the walk could read past an array.
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3[:5], W3, C3, B3),
     r"^level 2: its 2 items from offset 4 reach past the end of values \(5 entries\)$"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, W3[:3], C3, B3),
     r"^level 1: its 2 items from offset 2 reach past the end of weights \(3 entries\)$"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, W3, C3, B3[:2]),
     r"^bounds has 2 entries but the table has 3 levels$"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, W3, [], B3), r"counts is empty"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, W3, [2, 2, 3], B3), r"^level 2: .*reach past the end of values"),
    (ValueError, lambda: tarvolo.recfun(3, 1, 1, 10, V3, W3, C3, [0, 2, 4], B3), r"^level 3: not one of the table's 3 levels$"),
    (ValueError, lambda: tarvolo.recfun(-1, 1, 1, 10, V3, W3, C3, [0, 2, 4], B3), r"^level -1 is not one of the table's 3 levels$"),
    (ValueError, lambda: tarvolo.recfun(1, 1, 1, 10, V3, W3, C3, [0, 2], B3), r"^offsets has 2 entries but the table has 3 levels$"),
    (ValueError, lambda: tarvolo.recfun(1, 1, 1, 10, V3, W3, C3, [0, -1, 4], B3), r"^level 1: its 2 items from offset -1 start before the arrays$"),
    (ValueError, lambda: tarvolo.recfun(0, 1, 1, 10, V3, W3, C3, [0, 5, 4], B3), r"^level 1: its 2 items from offset 5 reach past"),
    # Conversions that would lose information (ValueError), or of what is not numbers of
    # the kind asked for (TypeError).
    (TypeError, lambda: tarvolo.prodrecfunction(10, V3, W3, [2.0, 2.0, 2.0], B3), r"^counts: holds floating-point numbers"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, W3, [2, 2**32 + 2, 2], B3), r"^counts: entry 1 \(4294967298\) does not fit in int32$"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, W3, np.array([2, 2, 2], dtype=np.uint64) + 2**62, B3), r"^counts: entry 0 .* does not fit in int32$"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, [V3], W3, C3, B3), r"^values: must be a 1-D array, not an array of shape \(1, 6\)$"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, 0.5, C3, B3), r"^weights: must be a 1-D array, not a single number$"),
    (ValueError, lambda: tarvolo.prodrecfunction([10, 11], V3, W3, C3, B3), r"^threshold: must be a single number"),
    (TypeError, lambda: tarvolo.prodrecfunction("10", V3, W3, C3, B3), r"^threshold: holds strings"),
    (TypeError, lambda: tarvolo.prodrecfunction(None, V3, W3, C3, B3), r"^threshold: must be a real number or an array of them, not NoneType None$"),
    (TypeError, lambda: tarvolo.prodrecfunction(10, np.array(V3) + 0j, W3, C3, B3), r"^values: holds complex numbers"),
    (ValueError, lambda: tarvolo.prodrecfunction(10, V3, [[1, 2], [3]], C3, B3), r"^weights: not an array of numbers"),
    (TypeError, lambda: tarvolo.prodrecfunction(10, V3, W3, C3, [None, 8, 4]), r"^bounds: holds Python objects"),
    (TypeError, lambda: tarvolo.recfun(1.0, 1, 1, 10, V3, W3, C3, [0, 2, 4], B3), r"^level: must be an integer, not float"),
    (ValueError, lambda: tarvolo.recfun(2**31, 1, 1, 10, V3, W3, C3, [0, 2, 4], B3), r"^level: 2147483648 does not fit in int32$"),
    (ValueError, lambda: tarvolo.recfun(1, [1, 2], 1, 10, V3, W3, C3, [0, 2, 4], B3), r"^valueprod: must be a single number"),
    (ValueError, lambda: tarvolo.recfun(1, 1, 2**53 + 1, 10, V3, W3, C3, [0, 2, 4], B3), r"^weightprod: 9007199254740993 has no exact binary64 value"),
    (TypeError, lambda: tarvolo.cumsum([1.5]), r"^x: holds floating-point numbers"),
    (TypeError, lambda: tarvolo.cumsum(["1"]), r"^x: holds strings"),
    (ValueError, lambda: tarvolo.cumsum([[1, 2]]), r"^x: must be a 1-D array"),
    (ValueError, lambda: tarvolo.sum(np.array([1, 2], dtype=np.longdouble) + np.longdouble(2.0**-60)
                                     if np.finfo(np.longdouble).nmant > 52 else [2**53 + 1]),
     r"^x: entry 0 \(.*\) (is not a binary64 value|has no exact binary64 value)"),
    (TypeError, lambda: tarvolo.sum(["a", "b"]), r"^x: holds strings"),
])
def test_refusals_name_what_is_wrong_and_where(error, call, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("call, expected", [
    # Only what the walk reads must be there: nothing past a level without items.
    (lambda: tarvolo.prodrecfunction(10, [], [], [0, 5, 5], [0, 0, 0]), 0.0),
    (lambda: tarvolo.prodrecfunction(10, [], [], [-3, 5], [0, 0]), 0.0),
    (lambda: tarvolo.prodrecfunction(2, [5, 3, 1], [0.5, 0.25, 0.125], [3], []), 0.75),
    (lambda: tarvolo.recfun(1, 4.0, 0.5, 5, [4, 2, 3, 1], [0.5, 0.5, 0.25, 0.75], [2, 2], [0, 2], [0, 3]), 0.125),
    (lambda: tarvolo.recfun(1, 4.0, 0.5, 5, [3, 1], [0.25, 0.75], [2, 2], [99, 0], []), 0.125),
    (lambda: tarvolo.prodrecfunction(10, V3, W3, C3, B3), 0.1875),
])
def test_what_fits_runs(call, expected):
    assert call() == expected
