"""The user guide: its Python examples print what it shows, its pictures are current, its claims hold."""
import importlib.util
import json
import math
import struct
import subprocess
import sys
import zlib
from fractions import Fraction

import numpy as np
import pytest

import tarvolo
from conftest import TOP

found = importlib.util.spec_from_file_location("check_guide", TOP / "tests" / "check_guide.py")
check_guide = importlib.util.module_from_spec(found)
found.loader.exec_module(check_guide)
_, _, SHOWN_OUTPUTS, _ = check_guide.examples_and_outputs(check_guide.guide_path.read_text())
# The examples that draw pictures, each checked by a test of its own.
PICTURES = ("guide_tail.py", "guide_bounds_picture.py", "guide_score_bounds_picture.py")
PRINTING_EXAMPLES = sorted(p.name for p in (TOP / "examples").glob("guide_*.py") if p.name not in PICTURES)


def run_example(name, cwd):
    """Runs the example as a reader runs the guide's code: pasted into a script of an empty directory."""
    script = cwd / name
    script.write_text((TOP / "examples" / name).read_text())
    return subprocess.run([sys.executable, str(script)], check=True, capture_output=True, text=True,
                          cwd=cwd).stdout


@pytest.mark.parametrize("name", PRINTING_EXAMPLES)
def test_the_example_prints_what_the_guide_shows(name, tmp_path):
    assert name in SHOWN_OUTPUTS, f"docs/guide.md shows no output of examples/{name}"
    assert run_example(name, cwd=tmp_path) == SHOWN_OUTPUTS[name]


def png_text(path):
    """The tEXt chunks of a PNG file, keyword to text."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    texts, at = {}, 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        if kind == b"tEXt":
            keyword, text = body.split(b"\0", 1)
            texts[keyword.decode("latin-1")] = text.decode("latin-1")
        at += 12 + length
    return texts


def dice_outcomes(m):
    """Each product of m dice and its number of outcomes, as integer arrays."""
    counts = {1: 1}
    for _ in range(m):
        step = {}
        for product, count in counts.items():
            for face in range(1, 7):
                step[product * face] = step.get(product * face, 0) + count
        counts = step
    products = np.array(sorted(counts), dtype=np.int64)
    return products, np.array([counts[q] for q in products.tolist()], dtype=np.int64)


def dice_tail(products, counts, m, t):
    """P(float32(product) >= float32(t)) exactly, the library's test."""
    passing = counts[products.astype(np.float32) >= np.float32(t)].sum()
    return Fraction(int(passing), 6**m)


def relative_difference(value, exact):
    return abs(Fraction(value) - exact) / exact if exact else abs(Fraction(value))


def test_the_tail_picture_shows_what_the_library_computes(tmp_path):
    run_example("guide_tail.py", cwd=tmp_path)
    data = json.loads(png_text(tmp_path / "tail.png")["Comment"])
    assert json.loads(png_text(TOP / "docs" / "tail.png")["Comment"]) == data, \
        "docs/tail.png is out of date: run build/venv/bin/python examples/guide_tail.py docs/tail.png"
    thresholds = data.pop("thresholds")
    assert sorted(data) == ["3 dice", "6 dice", "9 dice"]
    for name, tail in data.items():
        m = int(name.split()[0])
        products, counts = dice_outcomes(m)
        for t, p in zip(thresholds, tail):
            assert relative_difference(p, dice_tail(products, counts, m, t)) < 1e-13


def exact_binomial_tail(n, k, p):
    p = Fraction(p)
    return sum(math.comb(n, j) * p**j * (1 - p) ** (n - j) for j in range(k, n + 1))


def tail_combinations(n, k):
    return sum(math.comb(n, j) for j in range(k, n + 1))


def trials(n, p):
    return tarvolo.LevelTable([[2, 1]] * n, [[p, 1 - p]] * n)


PROBABILITIES = [0.7, 0.3, 0.05, 0.5, 0.999]


def test_binomial_tails_by_the_walk_up_to_40_trials():
    # For each n, every k whose tail the walk reaches in at most 10**7 steps.
    for n in range(1, 41):
        p = PROBABILITIES[n % len(PROBABILITIES)]
        first = next(k for k in range(n + 1) if tail_combinations(n, k) <= 10**7)
        ks = list(range(first, n + 1))
        tails = trials(n, p).prodsum([2**k for k in ks], method="walk", comparison="single")
        for k, tail in zip(ks, tails):
            assert relative_difference(tail, exact_binomial_tail(n, k, p)) < 1e-13, (n, k, p)


def test_binomial_tails_by_meet_up_to_46_trials():
    # Meet lists about 2**(n/2) lower combinations of such two-valued levels, whatever k.
    for n in range(1, 47):
        p = PROBABILITIES[n % len(PROBABILITIES)]
        ks = sorted({n // 2, (3 * n) // 4, n})
        tails = trials(n, p).prodsum([2**k for k in ks], method="meet", comparison="single")
        for k, tail in zip(ks, tails):
            assert relative_difference(tail, exact_binomial_tail(n, k, p)) < 1e-13, (n, k, p)


@pytest.mark.parametrize("method, most_dice", [("walk", 10), ("meet", 13)])
def test_dice_tails_against_exact_counts(method, most_dice):
    rng = np.random.default_rng(6)
    for m in range(1, most_dice + 1):
        products, counts = dice_outcomes(m)
        # Products, the doubles and integers beside them (above 2**24 binary32 rounds them
        # to the product or away from it), and thresholds that pass everything or nothing.
        sample = rng.choice(products, size=min(len(products), 25), replace=False).astype(np.float64)
        thresholds = np.concatenate([sample, np.nextafter(sample, 0), np.nextafter(sample, np.inf), sample + 1,
                                     sample + 2, sample + 3, [0.0, -1.0, 0.5, 6**m + 3]])
        dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)
        tails = dice.prodsum(thresholds, method=method, comparison="single")
        for t, tail in zip(thresholds, tails):
            assert relative_difference(tail, dice_tail(products, counts, m, t)) < 1e-13, (m, t)


def test_the_bounds_picture_shows_what_the_library_computes(tmp_path):
    run_example("guide_bounds_picture.py", cwd=tmp_path)
    data = json.loads(png_text(tmp_path / "bounds.png")["Comment"])
    assert json.loads(png_text(TOP / "docs" / "bounds.png")["Comment"]) == data, \
        "docs/bounds.png is out of date: run build/venv/bin/python examples/guide_bounds_picture.py docs/bounds.png"
    thresholds = data["thresholds"]
    assert thresholds == sorted(thresholds)
    for low, high in [("lower", "upper"), ("coarse lower", "coarse upper")]:
        lower, upper = data[low], data[high]
        # The tail grows with the threshold: each bound below holds below every bound above it.
        for i in range(len(thresholds)):
            assert 0 <= lower[i] <= upper[i] <= 1
            assert all(lower[i] <= u for u in upper[i:])
    # Both brackets hold the same tail: they overlap. Those at rtol 1e-2 met as asked.
    assert all(max(a, b) <= min(c, d) for a, b, c, d in
               zip(data["lower"], data["coarse lower"], data["upper"], data["coarse upper"]))
    assert all(data["converged"])
    assert all(hi - lo <= 1e-2 * hi for lo, hi in zip(data["lower"], data["upper"]))
    assert all(width <= rtol for width, rtol in zip(data["widths"], data["rtols"]))


def test_the_score_bounds_picture_shows_what_the_library_computes(tmp_path):
    run_example("guide_score_bounds_picture.py", cwd=tmp_path)
    data = json.loads(png_text(tmp_path / "score_bounds.png")["Comment"])
    assert json.loads(png_text(TOP / "docs" / "score_bounds.png")["Comment"]) == data, \
        "docs/score_bounds.png is out of date: run build/venv/bin/python examples/guide_score_bounds_picture.py " \
        "docs/score_bounds.png"
    # The Poisson-binomial's logarithms: converged, around merge's within merge's bound (4000 units
    # of 2^-53 relatively, a few of 2^-52 absolutely), and reaching below the least normal double.
    lower, upper, merged = (np.array(data[k]) for k in ("lower", "upper", "merged"))
    slack = 4100 * 2.0**-53 * np.maximum(1, np.abs(merged))
    assert all(data["converged"]) and (lower <= upper).all()
    assert (lower <= merged + slack).all() and (merged - slack <= upper).all()
    assert merged[-1] < math.log(2.0**-1022)
    # The weighted count's tail falls with x: each bound below holds below every bound before
    # it; both bands hold the same tail, so they overlap, and the finer one met. Each level's
    # two weights, 1 - q and q, add up to 1 within their roundings.
    for low, high in [("coarse lower", "coarse upper"), ("fine lower", "fine upper")]:
        lo, hi = data[low], data[high]
        for i in range(len(lo)):
            assert 0 <= lo[i] <= hi[i] <= 1 + 1e-12
            assert all(lo[i] <= u for u in hi[:i + 1])
    assert all(max(a, b) <= min(c, d) for a, b, c, d in
               zip(data["coarse lower"], data["fine lower"], data["coarse upper"], data["fine upper"]))
    assert all(data["fine converged"])
