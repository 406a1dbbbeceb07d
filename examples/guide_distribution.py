"""The whole distribution of the product of eight dice with the tarvolo package: a distribution object's pmf, cdf, sf and quantiles, beside enumeration."""
import math
from fractions import Fraction

import numpy as np

import tarvolo

m = 8
dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)

# Every distinct product, ascending, with its probability: one pass over the levels, equal
# products merged, rather than one step per outcome.  The result is a distribution object with
# scipy.stats' methods; it still unpacks into (products, weights).
d = dice.distribution()
products, pmf = d

# The same by enumeration: all 6**8 outcomes, their products as exact integers, counted.
faces = np.arange(1, 7)
outcomes = np.ones(1, dtype=np.int64)
for _ in range(m):
    outcomes = np.multiply.outer(outcomes, faces).ravel()
values, counts = np.unique(outcomes, return_counts=True)
exact = [Fraction(int(c), 6**m) for c in counts]
print(f"{len(products)} distinct products of {len(outcomes)} outcomes; the same as enumeration: "
      f"{products.tolist() == values.tolist()}")
# The pmf's doubles against the exact probabilities: the weight 1/6 is a double a little below 1/6,
# and each product's sum is rounded once.
worst = max(abs(Fraction(p) - e) / e for p, e in zip(pmf.tolist(), exact))
print(f"largest relative difference from count / 6**8: below 1e-15: {worst < 1e-15}")

x = np.array([1, 720, 5760, 1679616])
print(" product  outcomes  P(product = x)  P(product <= x)  P(product > x)")
for xi, c, p, lower, upper in zip(x, counts[np.searchsorted(values, x)], d.pmf(x), d.cdf(x), d.sf(x)):
    print(f"{xi:8}  {c:8}  {p:.6e}    {lower:.10f}     {upper:.6e}")

# Quantiles: the least product whose cdf reaches q, beside the one whose count of outcomes at or
# below it first reaches q * 6**8.
exact_cdf = np.cumsum(counts)
for q, from_ppf in zip([0.5, 0.99], d.ppf([0.5, 0.99])):
    from_counts = values[np.searchsorted(exact_cdf, math.ceil(Fraction(q) * 6**m))]
    print(f"quantile {q}: {from_ppf:.0f} (enumeration: {from_counts})")

# The upper tail is summed from the top: P(product > 1000000) of 21 outcomes in 1679616, which
# 1 - cdf gives only to the bits that the cdf's rounding near 1 leaves.
tail = Fraction(int(counts[values > 10**6].sum()), 6**m)
print(f"P(product > 1e6) = {d.sf(1e6):.15e}: from the top within 1e-15 of {float(tail):.15e}: "
      f"{abs(Fraction(float(d.sf(1e6))) - tail) < tail * Fraction(1, 10**15)}; "
      f"1 - cdf: {1 - d.cdf(1e6):.15e}")
exact_mean = sum(Fraction(int(v)) * e for v, e in zip(values, exact))
print(f"mean {d.mean():.6f} (exact {float(exact_mean):.6f}), standard deviation {d.std():.6f}")
