"""Binomial and Fisher's exact tests combined by the product of their p-values with tarvolo, beside exact rationals and scipy."""
import itertools
import math
from fractions import Fraction

import scipy.stats

import tarvolo


def binomial_pmf(n):
    """P(X = k) for n tosses of a fair coin, each an exact ratio of integers rounded once."""
    return [math.comb(n, k) / 2**n for k in range(n + 1)]


def hypergeometric_pmf(row, column, total):
    """P(a = k) for the top-left cell a of 2x2 tables with these margins, under independence:
    the null distribution of Fisher's exact test, from exact integers, rounded once."""
    low, high = max(0, row + column - total), min(row, column)
    return [math.comb(column, k) * math.comb(total - column, row - k) / math.comb(total, row)
            for k in range(low, high + 1)], low


# Two coins, 12 tosses each, which showed 9 and 10 heads: P(X >= heads), one-sided.
binomial = [(12, 9), (12, 10)]
# Two 2x2 tables, [[a, b], [c, d]], tested by Fisher's exact test, two-sided: the p-value sums
# the probabilities of the tables no more probable than the one observed.
tables = [((7, 2), (3, 8)), ((5, 1), (2, 6))]

nulls, observed = [], []
for n, heads in binomial:
    pmf = binomial_pmf(n)
    nulls.append(tarvolo.pvalue_level(pmf, alternative="greater"))
    observed.append(math.fsum(pmf[heads:]))  # exact and rounded once, as pvalue_level adds it
for (a, b), (c, d) in tables:
    pmf, low = hypergeometric_pmf(a + b, a + c, a + b + c + d)
    nulls.append(tarvolo.pvalue_level(pmf, alternative="two-sided"))
    observed.append(math.fsum(q for q in pmf if q <= pmf[a - low]))

combined = tarvolo.combine_pvalues(observed, nulls)

# The same by enumeration in exact rationals: every combination of the tests' attainable
# p-values whose exact product is at most the observed one, with its probability.
bound = math.prod(Fraction(p) for p in observed)
exact = Fraction(0)
for combination in itertools.product(*(zip(level.pvalues, level.probabilities) for level in nulls)):
    if math.prod(Fraction(float(p)) for p, _ in combination) <= bound:
        exact += math.prod(Fraction(float(q)) for _, q in combination)

# Fisher's chi-squared law with 2n degrees of freedom, which holds for continuous p-values.
chi2 = scipy.stats.combine_pvalues(observed, method="fisher")

print("observed p-values:", ", ".join(f"{p:.4f}" for p in observed))
print(f"Fisher's statistic: {combined.statistic:.4f}")
print(f"tarvolo, exact:     {combined.pvalue:.5e} (exact: {combined.exact})")
print(f"exact rationals:    {float(exact):.5e}, within 1e-13: "
      f"{abs(Fraction(combined.pvalue) - exact) <= Fraction(1e-13) * exact}")
print(f"chi-squared law:    {chi2.pvalue:.3e}")
