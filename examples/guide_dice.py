"""P(the product of ten fair dice >= t) with the tarvolo package, beside an exact count of outcomes."""
from collections import Counter
from fractions import Fraction

import tarvolo


def outcomes_by_product(m):
    """How many of the 6**m outcomes of m dice give each product, die by die."""
    counts = Counter({1: 1})
    for _ in range(m):
        step = Counter()
        for product, count in counts.items():
            for face in range(1, 7):
                step[product * face] += count
        counts = step
    return counts


m = 10
dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)
counts = outcomes_by_product(m)
print("      t  outcomes  P(product >= t)         exact                   relative difference")
for t in [1000, 10**6, 6**10, 6**10 + 2, 6**10 + 3]:
    # "product >= t" compared exactly, as prodsum compares by default; the module's
    # single-precision test (comparison="single") rounds both sides to binary32.
    outcomes = sum(c for product, c in counts.items() if product >= t)
    exact = Fraction(outcomes, 6**m)
    tail = dice.prodsum(t)
    difference = abs(Fraction(tail) - exact) / exact if exact else Fraction(tail)
    print(f"{t:8}  {outcomes:8}  {tail:<23.17g} {float(exact):<23.17g} {float(difference):.1e}")
    assert difference < 1e-13 if exact else tail == 0
