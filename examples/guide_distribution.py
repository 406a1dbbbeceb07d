"""The whole distribution of the product of eight dice with the tarvolo package: pmf, cdf and quantiles, beside enumeration."""
import math
from fractions import Fraction

import numpy as np

import tarvolo

m = 8
dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)

# Every distinct product, ascending, with its probability: one pass over the levels, equal
# products merged, rather than one step per outcome.
products, pmf = dice.distribution()
cdf = np.cumsum(pmf)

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

print(" product  outcomes  P(product = x)  P(product <= x)")
for x in [1, 720, 5760, 1679616]:
    i = int(np.searchsorted(products, x))
    print(f"{x:8}  {int(counts[i]):8}  {pmf[i]:.6e}    {cdf[i]:.10f}")

# Quantiles: the least product whose cdf reaches q, beside the one whose count of outcomes at or
# below it first reaches q * 6**8.
exact_cdf = np.cumsum(counts)
for q in [0.5, 0.99]:
    from_cdf = products[np.searchsorted(cdf, q)]
    from_counts = values[np.searchsorted(exact_cdf, math.ceil(Fraction(q) * 6**m))]
    print(f"quantile {q}: {from_cdf:.0f} (enumeration: {from_counts})")
