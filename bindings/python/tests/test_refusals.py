"""What LevelTable and prodsum refuse, and how the messages say what is wrong and where."""
import numpy as np
import pytest

import tarvolo

TABLE = tarvolo.LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])


@pytest.mark.parametrize("values, weights, message", [
    ([[1, 2], [3, 2, np.nan]], [[1, 1], [1, 1, 1]],
     r"^level 1, item 2: the value is NaN \(nan\); values must be finite and at least 0$"),
    ([[1, np.inf]], [[1, 1]], r"^level 0, item 1: the value is infinite"),
    ([[1], [2], [0.5, -1e-300]], [[1], [1], [1, 1]], r"^level 2, item 1: the value is negative"),
    ([[1, 2], [3]], [[1, 1], [1, 1]], r"^level 1, item 1: 1 values but 2 weights$"),
    ([], [], r"is empty: a table has at least one level"),
    ([[1], [2]], [[1]], r"^2 levels of values but 1 levels of weights$"),
    ([[1e300], [1e300], [1e300]], [[1], [1], [1]], r"^level 1: .*beyond binary64's range"),
    ([[1e-200], [1e200], [1e200]], [[1], [1], [1]], r"^level 1: the bound factor of this level and "
     r"the levels after it, .* lies beyond binary64's range: no bound test can cover their products$"),
    ([[1e200, 5e-324], [1e300, 1e200, 0.0, 2.0, 0.0], [5e-324, 1e-300], [5e-324, 0.0]],
     [[0.34, 0.55], [-0.63, -0.25, -0.36, 0.99, -2199023255552.0], [0.84, 0.70], [0.43, 0.88]],
     r"^level 1: the largest values of this level and the levels before it multiply to about "
     r"2\^1661, beyond binary64's range: the walk's value products would overflow to infinity"),
    ([[1], np.ones((2, 2))], [[1], [1]], r"^values\[1\]: must be a 1-D array, not an array of shape \(2, 2\)$"),
    ([[1], [2]], [["a"], [1]], r"^weights\[0\]: holds strings"),
    ([[2**53 + 1]], [[1]], r"^values\[0\]: entry 0 \(9007199254740993\) has no exact binary64 value"),
    ([[1 + 0j]], [[1]], r"^values\[0\]: holds complex numbers"),
    (5, [[1]], r"^values: must be a sequence with one 1-D array-like per level"),
    ("ab", [[1]], r"^values: must be a sequence"),
    ([[1, 2]], np.array([1.0, 1.0]), r"^weights\[0\]: must be a 1-D array, not a single number$"),
])
def test_tables_refused(values, weights, message):
    with pytest.raises(ValueError, match=message):
        tarvolo.LevelTable(values, weights)
    with pytest.raises(ValueError, match=message):
        tarvolo.prodsum(values, weights, 1.0)


@pytest.mark.parametrize("call, message", [
    (lambda: TABLE.prodsum("high"), r"^threshold: holds strings"),
    (lambda: TABLE.prodsum([1, 1j]), r"^threshold: holds complex numbers"),
    (lambda: TABLE.prodsum(1, threads=0), r"^threads: must be a positive integer or None, not 0$"),
    (lambda: TABLE.prodsum(1, threads=-2), r"^threads: must be a positive integer or None"),
    (lambda: TABLE.prodsum(1, threads=1.5), r"^threads: must be a positive integer or None"),
    (lambda: TABLE.prodsum(1, threads=True), r"^threads: must be a positive integer or None"),
    (lambda: TABLE.prodsum(1, threads=2**32), r"^threads: must be a positive integer or None"),
    (lambda: TABLE.prodsum(1, progress="yes"), r"^progress: must be True, False or a callable"),
    (lambda: TABLE.prodsum(1, threads=2, executor=object()), r"^threads: .*only without executor"),
    (lambda: TABLE.prodsum(1, method="fast"), r"^method: must be 'walk' or 'meet', not 'fast'$"),
    (lambda: TABLE.prodsum(1, method="Meet"), r"^method: must be 'walk' or 'meet', not 'Meet'$"),
    (lambda: TABLE.prodsum(1, method=None), r"^method: must be 'walk' or 'meet', not None$"),
    (lambda: tarvolo.prodsum([[1]], [[1]], 1, method=1), r"^method: must be 'walk' or 'meet'"),
    (lambda: TABLE.prodsum(1, method="meet", memory_limit=0),
     r"^memory_limit: must be a positive number of bytes or None, not 0$"),
    (lambda: TABLE.prodsum(1, method="meet", memory_limit=-1), r"^memory_limit: must be a positive"),
    (lambda: TABLE.prodsum(1, method="meet", memory_limit=2**64), r"^memory_limit: must be a positive"),
    (lambda: TABLE.prodsum(1, method="meet", memory_limit=1e9), r"^memory_limit: must be a positive"),
    (lambda: TABLE.prodsum(1, method="meet", memory_limit=True), r"^memory_limit: must be a positive"),
    (lambda: TABLE.prodsum(1, method="meet", memory_limit="1G"), r"^memory_limit: must be a positive"),
    (lambda: TABLE.prodsum(1, memory_limit=2**30), r"^memory_limit: only method='meet'"),
    (lambda: TABLE.prodsum(1, method="meet", threads=2, executor=object()),
     r"^threads: .*only without executor"),
])
def test_options_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_keywords_only_after_the_threshold():
    with pytest.raises(TypeError):
        TABLE.prodsum(1.0, 2)
    with pytest.raises(TypeError):
        tarvolo.prodsum([[1]], [[1]], 1.0, thread=2)


@pytest.mark.parametrize("threshold, expected", [
    (10, 0.1875), (np.float32(10), 0.1875), (np.int64(10), 0.1875), (True, 1.0),
    (np.array(10.0), 0.1875), (np.longdouble(10), 0.1875),
])
def test_thresholds_that_convert_without_loss(threshold, expected):
    result = TABLE.prodsum(threshold)
    assert type(result) is float and result == expected


def test_the_version_is_the_projects():
    import pathlib
    import re

    top = pathlib.Path(__file__).resolve().parents[3]
    declared = re.search(r"project\(tarvolo VERSION (\S+)", (top / "CMakeLists.txt").read_text())
    assert tarvolo.__version__ == declared.group(1)
