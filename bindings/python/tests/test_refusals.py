"""What LevelTable and prodsum refuse, and how the messages say what is wrong and where."""
import concurrent.futures
import numpy as np
import pytest

import tarvolo

TABLE = tarvolo.LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
DICE = tarvolo.LevelTable([range(1, 7)] * 12, [[1 / 6] * 6] * 12)


class Frame:
    """What a DataFrame shows of itself here: columns, and iteration over their names."""

    columns = ["a", "b"]

    def __iter__(self):
        return iter(self.columns)


# TypeError for arguments of the wrong type, ValueError for wrong values, as numpy raises them.
@pytest.mark.parametrize("error, values, weights, message", [
    (ValueError, [[1, 2], [3, 2, np.nan]], [[1, 1], [1, 1, 1]],
     r"^level 1, item 2: the value is NaN \(nan\); values must be finite and at least 0$"),
    (ValueError, [[1, np.inf]], [[1, 1]], r"^level 0, item 1: the value is infinite"),
    (ValueError, [[1], [2], [0.5, -1e-300]], [[1], [1], [1, 1]], r"^level 2, item 1: the value is negative"),
    (ValueError, [[1, 2], [3]], [[1, 1], [1, 1]], r"^level 1, item 1: 1 values but 2 weights$"),
    (ValueError, [], [], r"is empty: a table has at least one level"),
    (ValueError, [[1], [2]], [[1]], r"^2 levels of values but 1 levels of weights$"),
    (ValueError, [[1e300], [1e300], [1e300]], [[1], [1], [1]], r"^level 1: .*beyond binary64's range"),
    (ValueError, [[1e-200], [1e200], [1e200]], [[1], [1], [1]], r"^level 1: the bound factor of this level and "
     r"the levels after it, .* lies beyond binary64's range: no bound test can cover their products$"),
    (ValueError, [[1e200, 5e-324], [1e300, 1e200, 0.0, 2.0, 0.0], [5e-324, 1e-300], [5e-324, 0.0]],
     [[0.34, 0.55], [-0.63, -0.25, -0.36, 0.99, -2199023255552.0], [0.84, 0.70], [0.43, 0.88]],
     r"^level 1: the largest values of this level and the levels before it multiply to about "
     r"2\^1661, beyond binary64's range: the walk's value products would overflow to infinity"),
    (ValueError, [[1], np.ones((2, 2))], [[1], [1]],
     r"^values\[1\]: must be a 1-D array, not an array of shape \(2, 2\)$"),
    (TypeError, [[1], [2]], [["a"], [1]], r"^weights\[0\]: holds strings"),
    (ValueError, [[2**53 + 1]], [[1]], r"^values\[0\]: entry 0 \(9007199254740993\) has no exact binary64 value"),
    (TypeError, [[1 + 0j]], [[1]], r"^values\[0\]: holds complex numbers"),
    (TypeError, [[1, None]], [[1, 1]], r"^values\[0\]: holds Python objects"),
    (TypeError, 5, [[1]], r"^values: must be a sequence of 1-D array-likes, one per level, not int 5$"),
    (TypeError, "ab", [[1]], r"^values: must be a sequence of 1-D array-likes, one per level, not str 'ab'$"),
    (TypeError, {"die": [1, 2, 3]}, [[1, 1, 1]], r"^values: must be a sequence of 1-D array-likes, one per "
     r"level, not a dict; for levels held as its values, give list\(mapping.values\(\)\)$"),
    (TypeError, [[1, 2], [3, 4]], Frame(), r"^weights: must be a sequence of 1-D array-likes, one per "
     r"level, not a Frame; for one level per column, give \[frame\[c\] for c in frame.columns\]$"),
    (ValueError, [[1, 2]], np.array([1.0, 1.0]), r"^weights\[0\]: must be a 1-D array, not a single number$"),
])
def test_tables_refused(error, values, weights, message):
    with pytest.raises(error, match=message):
        tarvolo.LevelTable(values, weights)
    with pytest.raises(error, match=message):
        tarvolo.prodsum(values, weights, 1.0, method="walk", comparison="single")


@pytest.mark.parametrize("error, call, message", [
    (TypeError, lambda: TABLE.prodsum("high", method="walk", comparison="single"), r"^threshold: holds strings"),
    (TypeError, lambda: TABLE.prodsum([1, 1j], method="walk", comparison="single"), r"^threshold: holds complex numbers"),
    (TypeError, lambda: TABLE.prodsum(None, method="walk", comparison="single"),
     r"^threshold: must be a real number or an array of them, not NoneType None$"),
    (ValueError, lambda: TABLE.prodsum([[1], [1, 2]], method="walk", comparison="single"), r"^threshold: not an array of numbers"),
    (ValueError, lambda: TABLE.prodsum(1, threads=0, method="walk", comparison="single"), r"^threads: must be a positive integer or None, not 0$"),
    (ValueError, lambda: TABLE.prodsum(1, threads=-2, method="walk", comparison="single"), r"^threads: must be a positive integer or None, not -2$"),
    (ValueError, lambda: TABLE.prodsum(1, threads=2**32, method="walk", comparison="single"), r"^threads: must be a positive integer or None"),
    (TypeError, lambda: TABLE.prodsum(1, threads=1.5, method="walk", comparison="single"), r"^threads: must be a positive integer or None, not float 1.5$"),
    (TypeError, lambda: TABLE.prodsum(1, threads=True, method="walk", comparison="single"), r"^threads: must be a positive integer or None, not bool"),
    (TypeError, lambda: TABLE.prodsum(1, threads="4", method="walk", comparison="single"), r"^threads: must be a positive integer or None, not str '4'$"),
    (TypeError, lambda: TABLE.prodsum(1, progress="yes", method="walk", comparison="single"),
     r"^progress: must be True, False or a callable\(done, total\), not str 'yes'$"),
    (ValueError, lambda: TABLE.prodsum(1, threads=0, executor=concurrent.futures.ThreadPoolExecutor(1), method="walk",
                                       comparison="single"), r"^threads: must be a positive integer or None, not 0$"),
    (TypeError, lambda: TABLE.prodsum(1, executor=object(), method="walk", comparison="single"), r"^executor: must have submit\(fn, \*args\)"),
    (ValueError, lambda: TABLE.prodsum(1, method="fast", comparison="single"), r"^method: must be 'walk', 'meet', 'merge' or 'auto', not 'fast'$"),
    (ValueError, lambda: TABLE.prodsum(1, method="Meet", comparison="single"), r"^method: must be 'walk', 'meet', 'merge' or 'auto', not 'Meet'$"),
    (TypeError, lambda: TABLE.prodsum(1, method=None, comparison="single"), r"^method: must be 'walk', 'meet', 'merge' or 'auto', not NoneType None$"),
    (TypeError, lambda: TABLE.prodsum(1, method=3, comparison="single"), r"^method: must be 'walk', 'meet', 'merge' or 'auto', not int 3$"),
    (TypeError, lambda: tarvolo.prodsum([[1]], [[1]], 1, method=1, comparison="single"), r"^method: must be 'walk', 'meet', 'merge' or 'auto'"),
    (ValueError, lambda: TABLE.prodsum(1, method="meet", memory_limit=0, comparison="single"),
     r"^memory_limit: must be a positive number of bytes or None, not 0$"),
    (ValueError, lambda: TABLE.prodsum(1, method="meet", memory_limit=-1, comparison="single"), r"^memory_limit: must be a positive"),
    (ValueError, lambda: TABLE.prodsum(1, method="meet", memory_limit=2**64, comparison="single"), r"^memory_limit: must be a positive"),
    (TypeError, lambda: TABLE.prodsum(1, method="meet", memory_limit=1e9, comparison="single"), r"^memory_limit: must be a positive"),
    (TypeError, lambda: TABLE.prodsum(1, method="meet", memory_limit=1.5, comparison="single"),
     r"^memory_limit: must be a positive number of bytes or None, not float 1.5$"),
    (TypeError, lambda: TABLE.prodsum(1, method="meet", memory_limit=True, comparison="single"), r"^memory_limit: must be a positive"),
    (TypeError, lambda: TABLE.prodsum(1, method="meet", memory_limit="1G", comparison="single"), r"^memory_limit: must be a positive"),
    (ValueError, lambda: TABLE.prodsum(1, memory_limit=2**30, method="walk", comparison="single"),
     r"^memory_limit: only method='meet', 'merge' or 'auto' keeps lists or states in memory; give memory_limit "
     r"only with one of them, not with method='walk'$"),
    (TypeError, lambda: TABLE.prodsum(1, method="meet", threads="2", executor=concurrent.futures.ThreadPoolExecutor(1),
                                      comparison="single"), r"^threads: must be a positive integer or None, not str '2'$"),
    # Merge past its memory limit names the level, the states before it and the methods that scale.
    (ValueError, lambda: DICE.prodsum(1000, method="merge", memory_limit=1000, comparison="single"),
     r"^level \d+: merging it would take more than the memory limit of 1000 bytes for merge's states "
     r"\(the \d+ distinct products before it, .* meet in the middle .* prodsum_bounds"),
    (ValueError, lambda: TABLE.chosen_method(1, method="walk", tail="lower", comparison="single"),
     r"^the walk answers the upper tail by the single-precision test only: the lower tail"),
    (ValueError, lambda: TABLE.chosen_method(1, method="fast", comparison="single"), r"^method: must be 'walk', 'meet', 'merge' or"),
    (TypeError, lambda: TABLE.chosen_method("1", comparison="single"), r"^threshold: holds strings"),
    (ValueError, lambda: TABLE.chosen_method(1, method="walk", memory_limit=10, comparison="single"), r"^memory_limit: only"),
    (ValueError, lambda: TABLE.distribution(memory_limit=0), r"^memory_limit: must be a positive number"),
    (ValueError, lambda: DICE.distribution(memory_limit=1000), r"^level \d+: merging it would take more than"),
    (TypeError, lambda: TABLE.distribution(threads="2"), r"^threads: must be a positive integer"),
    (TypeError, lambda: TABLE.distribution(progress="yes"), r"^progress: must be True, False or a callable"),
    (TypeError, lambda: TABLE.prodsum_bounds(1, rtol="1e-6", comparison="single"), r"^rtol: must be a real number in \(0, 1\), "
     r"not str '1e-6'$"),
    (TypeError, lambda: TABLE.prodsum_bounds(1, rtol=None, comparison="single"), r"^rtol: must be a real number"),
    (TypeError, lambda: TABLE.prodsum_bounds(1, rtol=True, comparison="single"), r"^rtol: must be a real number"),
    (TypeError, lambda: TABLE.prodsum_bounds(1, rtol=[1e-6], comparison="single"), r"^rtol: must be a real number"),
    (ValueError, lambda: TABLE.prodsum_bounds(1, rtol=0, comparison="single"), r"^rtol must lie in \(0, 1\): it is 0$"),
    (ValueError, lambda: TABLE.prodsum_bounds(1, rtol=1, comparison="single"), r"^rtol must lie in \(0, 1\): it is 1$"),
    (ValueError, lambda: TABLE.prodsum_bounds(1, rtol=-1e-9, comparison="single"), r"^rtol must lie in \(0, 1\): it is -1.0*1e-09$"),
    (ValueError, lambda: TABLE.prodsum_bounds(1, rtol=np.nan, comparison="single"), r"^rtol must lie in \(0, 1\): it is nan$"),
    (ValueError, lambda: tarvolo.LevelTable([[2, 1], [3, 1]], [[0.5, 0.5], [1, -1e-300]]).prodsum_bounds(1, comparison="single"),
     r"^level 1: certified bounds need weights that are finite and not negative: the weight of the item of value 1 "
     r"is negative \(-1e-300\)$"),
    (ValueError, lambda: tarvolo.LevelTable([[2, 1]], [[np.inf, 1]]).prodsum_bounds(1, comparison="single"),
     r"^level 0: certified bounds need weights that are finite and not negative: the weight of the item of value 2 "
     r"is infinite$"),
    (ValueError, lambda: TABLE.prodsum_bounds(1, tail="both", comparison="single"), r"^tail: must be 'upper' or 'lower'"),
    (TypeError, lambda: TABLE.prodsum_bounds([1, "a"], comparison="single"), r"^threshold: holds strings"),
    (ValueError, lambda: TABLE.prodsum_bounds(1, memory_limit=0, comparison="single"), r"^memory_limit: must be a positive number"),
])
def test_options_refused(error, call, message):
    with pytest.raises(error, match=message):
        call()


def test_keywords_only_after_the_threshold():
    with pytest.raises(TypeError):
        TABLE.prodsum(1.0, 2, method="walk", comparison="single")
    with pytest.raises(TypeError):
        tarvolo.prodsum([[1]], [[1]], 1.0, thread=2, method="walk", comparison="single")


@pytest.mark.parametrize("threshold, expected", [
    (10, 0.1875), (np.float32(10), 0.1875), (np.int64(10), 0.1875), (True, 1.0),
    (np.array(10.0), 0.1875), (np.longdouble(10), 0.1875),
])
def test_thresholds_that_convert_without_loss(threshold, expected):
    result = TABLE.prodsum(threshold, method="walk", comparison="single")
    assert type(result) is float and result == expected


def test_the_version_is_the_projects():
    import pathlib
    import re

    top = pathlib.Path(__file__).resolve().parents[3]
    declared = re.search(r"project\(tarvolo VERSION (\S+)", (top / "CMakeLists.txt").read_text())
    assert tarvolo.__version__ == declared.group(1)
