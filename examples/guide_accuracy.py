"""How far the walk's and the meet's sums are from the exact sum of a table's weight products."""
import math
from collections import defaultdict
from fractions import Fraction

import numpy as np

import tarvolo


def exact_sum(table, t):
    """The exact sum of the weight products of the combinations that pass t: combinations with
    the same value product (formed level by level in binary64, as the walk forms it) are kept
    together, with their weight products added as fractions."""
    groups = {1.0: Fraction(1)}
    for level in range(table.nlevels):
        items = slice(table.offsets[level], table.offsets[level + 1])
        step = defaultdict(Fraction)
        for product, weight in groups.items():
            for value, item_weight in zip(table.values[items], table.weights[items]):
                step[product * float(value)] += weight * Fraction(float(item_weight))
        groups = step
    return sum(w for product, w in groups.items() if np.float32(product) >= np.float32(t))


def dice(m):
    return tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)


def trials(n, p):
    return tarvolo.LevelTable([[2, 1]] * n, [[p, 1 - p]] * n)


# The tables and thresholds of the guide's dice and binomial examples.
print("table                 threshold  walk - exact  meet - exact  meet's bound   (in ulps of exact)")
for name, table, shown, t in [("10 dice", dice(10), "1000", 1000), ("10 dice", dice(10), "10**6", 10**6),
                              ("40 trials, p = 0.7", trials(40, 0.7), "2**34", 2**34),
                              ("40 trials, p = 0.05", trials(40, 0.05), "2**34", 2**34)]:
    exact = exact_sum(table, t)
    ulp = Fraction(math.ulp(float(exact)))
    walk = (Fraction(table.prodsum(t, method="walk", comparison="single")) - exact) / ulp
    meet = (Fraction(table.prodsum(t, method="meet", comparison="single")) - exact) / ulp
    # Meet's bound, as docs/cxx.md states it ("The sum and its error bound"): the weights are
    # positive, so the sum of the magnitudes is the sum itself, and none is subnormal.
    bound = (table.nlevels + 2) * Fraction(2**-53) * exact / ulp
    print(f"{name:20}  {shown:>9}  {float(walk):+12.2f}  {float(meet):+12.2f}  {float(bound):12.2f}")
    assert abs(meet) <= bound
