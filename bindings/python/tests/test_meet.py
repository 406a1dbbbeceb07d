"""method='meet': the walk's combinations against brute force, its bound against exact sums, its bits everywhere."""
import itertools
import math
import pathlib
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvolo
from helpers import (StartedThreads, build_or_none, check_ctrl_c_stops, check_reports_count_up_to_the_total,
                     combinations, power_of_two_weights, random_levels, same_bits, skewed_levels,
                     sums_beyond_binary32, sums_under_memory_limits, thresholds_for)

TESTS = pathlib.Path(__file__).resolve().parent
from tarvolo import _core
from tarvolo._table import _table_from_core

def qualifying(products, threshold):
    """The single-precision test: both sides rounded to binary32 on their own."""
    with np.errstate(all="ignore"):
        return products.astype(np.float32) >= np.float32(threshold)


@sums_beyond_binary32
@sums_under_memory_limits
@pytest.mark.parametrize("seed", range(4))
def test_meet_sums_exactly_the_qualifying_combinations(seed):
    rng = np.random.default_rng(seed)
    tables = 0
    for case in range(100):
        values = random_levels(rng, most_levels=6, most_items=5, most_combinations=48)
        weights = power_of_two_weights(values)
        table = build_or_none(values, weights)
        if table is None:
            continue
        tables += 1
        products, weight_products = combinations(values, weights)
        thresholds = thresholds_for(products, rng)
        at_once = table.prodsum(thresholds, method="meet", threads=1 + case % 3, comparison="single")
        for threshold, together in zip(thresholds, at_once):
            # No combination passes NaN, and the sum is that NaN.
            expected = threshold if math.isnan(threshold) else 0.0 + float(
                np.sum(weight_products[qualifying(products, threshold)]))
            where = f"seed {seed}, case {case}: {values}, threshold {threshold!r}"
            alone = table.prodsum(threshold, method="meet", threads=1 + case % 2, comparison="single")
            assert same_bits(alone, expected), f"{where}: {alone!r}, not {expected!r}"
            assert same_bits(together, expected), f"{where}, with the others: {together!r}"
            # Memory for no list at all, or for a few entries: more levels walked, the same set.
            for limit in (1, 1000):
                limited = table.prodsum(threshold, method="meet", memory_limit=limit, comparison="single")
                assert same_bits(limited, expected), f"{where}, memory_limit {limit}: {limited!r}"
    assert tables > 80


def weight_at_most_one(rng):
    kind = rng.integers(10)
    if kind == 0:
        return 0.0
    if kind == 1:
        return 5e-324 * int(rng.integers(1, 1001)) * float(rng.choice([1, -1]))
    if kind == 2:
        return math.ldexp(rng.random(), -1000 - int(rng.integers(40)))
    if kind == 3:
        return -rng.random()
    return rng.random()


def exact_products(weights, shift):
    """Each combination's weight product times 2**shift, exactly, as an integer."""
    out = []
    for combination in itertools.product(*weights):
        numerator, denominator = 1, 1
        for w in combination:
            n, d = w.as_integer_ratio()
            numerator, denominator = numerator * n, denominator * d
        out.append(numerator * (1 << shift) // denominator)  # denominators are powers of two
    return out


@sums_beyond_binary32
@sums_under_memory_limits
@pytest.mark.parametrize("seed", range(2))
def test_meet_is_within_its_bound_of_the_exact_sum(seed):
    # For N qualifying combinations of weights at most 1 in magnitude, and A
    # the sum of the magnitudes of their weight products:
    #     |result - exact sum| <= (nlevels + 2) 2^-53 A + nlevels N 2^-1074.
    # Everything is scaled by 2^(1074 nlevels), which makes every weight
    # product, and every double result, an integer.
    rng = np.random.default_rng(100 + seed)
    for case in range(60):
        values = random_levels(rng, most_levels=5, most_items=6, most_combinations=300)
        weights = [[weight_at_most_one(rng) for _ in level] for level in values]
        table = build_or_none(values, weights)
        if table is None:
            continue
        n = table.nlevels
        shift = 1074 * n
        exact = np.array(exact_products(weights, shift), dtype=object)
        products, _ = combinations(values, weights)
        for threshold in thresholds_for(products, rng):
            passing = exact[qualifying(products, threshold)]
            exact_sum = int(sum(passing))
            magnitudes = int(sum(abs(p) for p in passing))
            allowance = (n + 2) * magnitudes + n * len(passing) * (1 << (shift - 1074 + 53))
            for memory_limit in (None, 1):
                got = table.prodsum(threshold, method="meet", memory_limit=memory_limit, comparison="single")
                if math.isnan(threshold):
                    assert math.isnan(got)
                    continue
                numerator, denominator = got.as_integer_ratio()
                error = abs(numerator * (1 << shift) // denominator - exact_sum)
                assert error << 53 <= allowance, (
                    f"seed {seed}, case {case}: {values}, {weights}, threshold {threshold!r}, "
                    f"memory_limit {memory_limit}: {got!r}")


@pytest.mark.parametrize("nlevels, items, seed, thresholds", [
    (8, 12, 5, [1e-3, 1e-2, 0.0, 0.3]), (9, 14, 6, [2e-3]), (5, 40, 7, [1e-2, 5e-3, 1e-2]),
])
def test_meet_has_the_same_bits_for_every_thread_count(nlevels, items, seed, thresholds):
    values, weights = skewed_levels(nlevels, items, seed)
    table = tarvolo.LevelTable(values, weights)
    one = table.prodsum(thresholds, method="meet", threads=1, comparison="single")
    for threads in (2, None):
        assert same_bits(table.prodsum(thresholds, method="meet", threads=threads, comparison="single"), one)
        for t, expected in zip(thresholds, one):
            alone = table.prodsum(t, method="meet", threads=threads, comparison="single")
            assert type(alone) is float and same_bits(alone, expected)
    assert same_bits(tarvolo.prodsum(values, weights, thresholds, method="meet", comparison="single"), one)
    # Close to the walk's sum, within the bound's scale, but not its bits:
    # the walk rounds at every addition.
    walk = table.prodsum(thresholds, method="walk", comparison="single")
    magnitudes = tarvolo.LevelTable(values, [np.abs(w) for w in weights]).prodsum(thresholds, method="walk", comparison="single")
    assert np.all(np.abs(one - walk) <= 1e-13 * magnitudes)
    assert not same_bits(one, walk)


def test_a_pickled_table_is_summed_by_meet():
    values, weights = skewed_levels(6, 10, 8)
    table = tarvolo.LevelTable(values, weights)
    copy = pickle.loads(pickle.dumps(table))
    assert repr(copy) == repr(table) and "built from items" in repr(copy)
    for name in ["counts", "offsets", "values", "weights", "bounds"]:
        assert getattr(copy, name).tobytes() == getattr(table, name).tobytes()
    thresholds = [0.0, 1e-3, 0.05]
    assert same_bits(copy.prodsum(thresholds, method="meet", comparison="single"), table.prodsum(thresholds, method="meet", comparison="single"))
    assert same_bits(copy.prodsum(thresholds, method="walk", comparison="single"), table.prodsum(thresholds, method="walk", comparison="single"))


def unpickled(state):
    """What pickle makes of a table's state."""
    core = _core.Table.__new__(_core.Table)
    core.__setstate__(state)
    return _table_from_core(core)


TABLE = tarvolo.LevelTable([[3, 2, 2], [2, 1], [4, 1]], [[0.5, 0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
COUNTS, VALUES, WEIGHTS, BOUNDS = TABLE._core.__getstate__()


def test_a_pickled_table_is_restored_from_its_arrays():
    copy = unpickled((COUNTS, VALUES, WEIGHTS, BOUNDS))
    assert copy._core.digest == TABLE._core.digest
    assert same_bits(copy.prodsum(3, method="meet", comparison="single"), TABLE.prodsum(3, method="meet", comparison="single"))


@pytest.mark.parametrize("state, message", [
    ((COUNTS, VALUES[[1, 0, 2, 3, 4, 5, 6]], WEIGHTS, BOUNDS),
     r"level 0: its items or its bound are not those that building the table from its levels gives"),
    ((COUNTS, VALUES, WEIGHTS, BOUNDS * 2),
     r"level 0: its items or its bound are not those that building the table from its levels gives"),
    ((np.array([3, 2, 3], np.int32), VALUES, WEIGHTS, BOUNDS),
     r"level 2: its 3 items from offset 5 reach past the end of values \(7 entries\)$"),
    ((np.array([3, -2, 6], np.int32), VALUES, WEIGHTS, BOUNDS), r"level 1: a count of -2 items$"),
    ((np.array([3, 2], np.int32), VALUES, WEIGHTS, BOUNDS[:2]),
     r"the counts add up to 5 items, but values has 7 entries and weights 7$"),
    ((COUNTS, VALUES, WEIGHTS[:-1], BOUNDS),
     r"level 2: its 2 items from offset 5 reach past the end of weights \(6 entries\)$"),
    ((COUNTS, np.where(VALUES == 1, np.nan, VALUES), WEIGHTS, BOUNDS), r"level 1, item 1: the value is NaN"),
])
def test_a_pickled_built_table_that_building_does_not_give_back_is_refused(state, message):
    with pytest.raises(ValueError, match=r"^a pickled built table: " + message):
        unpickled(state)


def test_a_pickled_table_of_other_parts_is_refused():
    with pytest.raises(ValueError, match=r"^a pickled table has 4 parts, not 5$"):
        unpickled((COUNTS, VALUES, WEIGHTS, BOUNDS, True))


# Every one of 48**12 combinations passes threshold 1e-30, yet not through
# the shortcut for thresholds that pass everything: in 48 MB no list fits
# but the last level's, and the meet then walks 48**11 upper paths.
LONG_MEET = "tarvolo.LevelTable([[0.5 + i / 100 for i in range(48)]] * 12, [[0.25] * 48] * 12)"
LONG_MEET_OPTIONS = "method='meet', memory_limit=48 << 20"


class Stop(Exception):
    pass


def test_an_exception_from_the_progress_callable_stops_a_long_meet():
    table = eval(LONG_MEET)
    calls = []

    # Raised from the second report that knows the total: reports while the
    # meet is planned give a total of 0.
    def progress(done, total):
        calls.append((done, total))
        if sum(t > 0 for _, t in calls) == 2:
            raise Stop

    with StartedThreads() as meet:
        with pytest.raises(Stop):
            table.prodsum(1e-30, method="meet", memory_limit=48 << 20, threads=2, progress=progress, comparison="single")
    counted = [call for call in calls if call[1] > 0]
    assert calls[:-2] == [(0, 0)] * (len(calls) - 2)
    assert len(counted) == 2 and counted[0][1] == counted[1][1] > counted[1][0]
    assert meet.left() == 0


def test_meet_progress_counts_up_to_the_total(long_table):
    calls = []
    sums = long_table.prodsum([0.0, 0.5], method="meet", threads=2,
                              progress=lambda d, t: calls.append((d, t)), comparison="single")
    assert same_bits(sums, long_table.prodsum([0.0, 0.5], method="meet", threads=1, comparison="single"))
    check_reports_count_up_to_the_total(calls)


# The child says when its meet is running, from the progress callable on
# the calling thread, and only then gets its SIGINT: no race with its
# start.  Python keeps SIGINT ignored where it started ignored (as in the
# background of a non-interactive shell), so the child installs Python's
# handler itself.
CHILD = textwrap.dedent(f"""
    import signal, sys, time
    sys.path.insert(0, {{tests!r}})
    import tarvolo
    from helpers import StartedThreads

    signal.signal(signal.SIGINT, signal.default_int_handler)

    table = {LONG_MEET}
    meeting = False

    def progress(done, total):
        global meeting
        if not meeting:
            meeting = True
            print("meeting", flush=True)

    with StartedThreads() as meet:
        try:
            table.prodsum(1e-30, {LONG_MEET_OPTIONS}, threads={{threads}}, progress=progress, comparison="single")
            print("finished", flush=True)
        except KeyboardInterrupt:
            stopped = time.time()
            print("interrupted", stopped, meet.left(), flush=True)
""")


@pytest.mark.interrupt
@pytest.mark.parametrize("threads", [None, 1])
def test_ctrl_c_stops_a_long_meet(threads):
    check_ctrl_c_stops(CHILD.format(tests=str(TESTS), threads=threads), "meeting")


@pytest.mark.parametrize("levels, values, weights, threshold, tail, want", [
    # 66 levels of two items: more upper combinations than a 64-bit path
    # numbers; all twos, or all but one, decided exactly at the threshold.
    (66, [2.0, 1.0], [0.5, 0.5], 2.0**65, "upper", 67 * 2.0**-66),
    (66, [2.0, 1.0], [0.5, 0.5], 2.0, "lower", 67 * 2.0**-66),
    # 41 of three: all fours, or one two among them.
    (41, [4.0, 2.0, 1.0], [0.25, 0.5, 0.25], 2.0**81, "upper", 83 * 2.0**-82),
])
def test_meet_compares_exactly_on_tables_of_more_upper_combinations_than_64_bits_number(
        levels, values, weights, threshold, tail, want):
    # In a child, so that a fault in the meet fails this test, not pytest.
    code = textwrap.dedent(f"""
        import tarvolo
        table = tarvolo.LevelTable([{values!r}] * {levels}, [{weights!r}] * {levels})
        for threads in (1, 2):
            print(table.prodsum({threshold!r}, method="meet", tail={tail!r}, comparison="exact",
                                threads=threads).hex())
        """)
    out = subprocess.run([sys.executable, "-c", code], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert [float.fromhex(s) for s in out.stdout.split()] == [want, want]
