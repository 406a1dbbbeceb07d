"""The recorded corpus's bits by Python's prodsum: some of tests/cxx/data/corpus.txt's tables, each line of
every method and event whose options Python gives, compared bit for bit."""
import pathlib

import numpy as np
import pytest

import tarvolo
from helpers import same_bits, sums_beyond_binary32

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "tests" / "cxx" / "data" / "corpus.txt"

# The tables checked (counted from 1, as the C++ test names them): small ones of every kind of value and
# weight, and the last, larger one, which merge refuses within its 64 MiB.
TABLES = (1, 2, 3, 4, 5, 6, 7, 8, 306)

# How each line was made, as prodsum's keywords: merge within its 64 MiB of states.
MERGE_LIMIT = 1 << 26
WAYS = {
    "walk": dict(method="walk", tail="upper", comparison="single"),
    "meet": dict(method="meet", tail="upper", comparison="single"),
    "merge": dict(method="merge", tail="upper", comparison="single", memory_limit=MERGE_LIMIT),
    "merge-exact": dict(method="merge", tail="upper", comparison="exact", memory_limit=MERGE_LIMIT),
    "merge-lower": dict(method="merge", tail="lower", comparison="single", memory_limit=MERGE_LIMIT),
    "merge-lower-exact": dict(method="merge", tail="lower", comparison="exact", memory_limit=MERGE_LIMIT),
    "auto": dict(method="auto", tail="upper", comparison="single"),
    "auto-lower": dict(method="auto", tail="lower", comparison="single"),
    "auto-exact": dict(method="auto", tail="upper", comparison="exact"),
    "auto-lower-exact": dict(method="auto", tail="lower", comparison="exact"),
}


def from_hex(words):
    """Doubles from their bits, 16 hex digits each."""
    return np.array([int(w, 16) for w in words], dtype=np.uint64).view(np.float64)


def corpus_tables(numbers):
    """The corpus's tables of the numbers given: (number, values, weights, thresholds, {way: words})."""
    out, lines = [], iter(CORPUS.read_text().splitlines())
    number, line = 0, next(lines, None)
    while line is not None:
        assert line.startswith("table "), line
        number += 1
        n = int(line.split()[1])
        levels = [next(lines).split()[1:] for _ in range(2 * n)]
        thresholds = from_hex(next(lines).split()[1:])
        recorded = {}
        for line in lines:
            if line.startswith("table "):
                break
            name, *words = line.split(" ")
            recorded[name] = words
        else:
            line = None
        if number in numbers:
            out.append((number, [from_hex(w) for w in levels[0::2]], [from_hex(w) for w in levels[1::2]],
                        thresholds, recorded))
    return out


@sums_beyond_binary32
def test_prodsum_gives_the_corpus_bits_for_every_method_and_event():
    tables = corpus_tables(TABLES)
    assert [t[0] for t in tables] == list(TABLES)
    checked = 0
    for number, values, weights, thresholds, recorded in tables:
        table = tarvolo.LevelTable(values, weights)
        for name, options in WAYS.items():
            where = f"corpus table {number}, {name} ({options})"
            if recorded[name] == ["refused"]:
                with pytest.raises(ValueError, match="memory limit"):
                    table.prodsum(thresholds, **options)
                continue
            want = from_hex(recorded[name])
            got = table.prodsum(thresholds, **options)
            moved = [k for k in range(len(want)) if not same_bits(got[k], want[k])]
            assert not moved, (f"{where}, threshold {moved[0] + 1} ({thresholds[moved[0]]!r}): "
                               f"{got[moved[0]]!r} where {want[moved[0]]!r} was recorded; "
                               f"{len(moved)} of {len(want)} thresholds moved")
            checked += len(want)
    assert checked > 2000
