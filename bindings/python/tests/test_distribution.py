"""LevelTable.distribution against enumeration: every walk product, ascending, with its combinations' weights."""
import math
from collections import defaultdict
from fractions import Fraction

import numpy as np
import pytest

import tarvolo
from helpers import build_or_none, combinations, power_of_two_weights, random_levels, same_bits


def enumerated(values, weights):
    """Each distinct walk product (np.multiply.outer level by level from 1.0, as the walk forms
    them; -0.0 as +0.0), ascending, and the exact sum of its combinations' weight products."""
    products, _ = combinations(values, weights)
    exact = [Fraction(1)]
    for level in weights:
        exact = [w * Fraction(float(x)) for w in exact for x in level]
    sums = defaultdict(Fraction)
    for product, weight in zip((products + 0.0).tolist(), exact):
        sums[product] += weight
    return sorted(sums), sums


@pytest.mark.parametrize("seed", range(3))
def test_every_walk_product_with_the_sum_of_its_weights(seed):
    rng = np.random.default_rng(500 + seed)
    tables = 0
    for case in range(60):
        values = random_levels(rng, most_levels=5, most_items=5, most_combinations=48)
        if any(len(level) == 0 for level in values):
            continue  # a level without items has no combinations to enumerate
        # Distinct powers of two: every product's sum of weights is exact in a double.
        weights = power_of_two_weights(values)
        table = build_or_none(values, weights)
        if table is None:
            continue
        tables += 1
        products, sums = enumerated(values, weights)
        got = table.distribution(threads=1 + case % 3)
        where = f"seed {seed}, case {case}: {values}"
        assert isinstance(got, tarvolo.Distribution), where
        assert got.products.dtype == got.weights.dtype == np.float64 and got.products.ndim == 1, where
        assert same_bits(got.products, products), f"{where}: {got.products!r}"
        assert same_bits(got.weights, [float(sums[p]) for p in products]), f"{where}: {got.weights!r}"
        assert not np.signbit(got.products).any(), where
    assert tables > 40


def test_a_zero_of_either_sign_is_one_product():
    values, weights = [[1.0, -0.0, 0.5], [3.0, 0.0]], [[0.25, 0.5, 0.25], [0.5, 0.5]]
    products, probabilities = tarvolo.LevelTable(values, weights).distribution()
    assert products.tolist() == [0.0, 1.5, 3.0] and not np.signbit(products[0])
    assert probabilities.tolist() == [0.75, 0.125, 0.125]


def test_eight_dice_against_exact_counts():
    m = 8
    dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)
    products, weights = dice.distribution()
    faces = np.arange(1, 7)
    outer = faces
    for _ in range(m - 1):
        outer = np.multiply.outer(outer, faces).ravel()  # integers below 2**53: exact
    exact_products, counts = np.unique(outer, return_counts=True)
    assert products.tolist() == exact_products.astype(np.float64).tolist()
    # Merge's bound for one weight product: within 2**-52 of each exact sum, well within it.
    sixth = Fraction(1 / 6) ** m
    for weight, count in zip(weights.tolist(), counts.tolist()):
        exact = count * sixth
        assert abs(Fraction(weight) - exact) <= exact / 2**52
    assert math.fsum(weights) == pytest.approx(1, abs=1e-14)
    assert same_bits(dice.distribution(threads=1), (products, weights))


def test_progress_counts_up_to_the_total():
    calls = []
    dice = tarvolo.LevelTable([range(1, 7)] * 30, [[1 / 6] * 6] * 30)
    quiet = dice.distribution(threads=2)
    reported = dice.distribution(threads=2, progress=lambda done, total: calls.append((done, total)))
    assert same_bits(quiet, reported)
    done = [d for d, _ in calls]
    assert done == sorted(done) and calls[-1][0] == calls[-1][1] > 0 and len({t for _, t in calls}) == 1


def test_an_exception_from_the_progress_callable_propagates():
    class Stop(Exception):
        pass

    def progress(done, total):
        raise Stop

    with pytest.raises(Stop):
        tarvolo.LevelTable([range(1, 7)] * 30, [[1 / 6] * 6] * 30).distribution(progress=progress)
