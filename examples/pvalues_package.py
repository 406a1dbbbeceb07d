"""Combines three binomial tests exactly with the tarvolo package: the p-value of the product of their p-values."""
import math

import tarvolo

# Three tests of a coin, 20 tosses each, which showed 14, 13 and 15 heads; each test's p-value
# is P(X >= heads) for a fair coin, added as pvalue_level adds it (exactly, rounded once).
pmf = [math.comb(20, k) / 2**20 for k in range(21)]
null = tarvolo.pvalue_level(pmf, alternative="greater")
observed = [math.fsum(pmf[heads:]) for heads in (14, 13, 15)]

# P(P1 P2 P3 <= p1 p2 p3) under the fair coin: exact, where Fisher's chi-squared law is not.
statistic, pvalue = tarvolo.combine_pvalues(observed, [null] * 3)
print(f"p-values {', '.join(f'{p:.4f}' for p in observed)}; combined {pvalue:.6f}")
