"""Binomial and Fisher's exact tests combined by the product of their p-values with tarvolo, beside exact rationals and scipy."""
import itertools
import math
from fractions import Fraction

import scipy.stats

import tarvolo

# Two coins, 12 tosses each, which showed 9 and 10 heads, tested one-sided; two 2x2 tables
# [[a, b], [c, d]], tested by Fisher's exact test, two-sided. Each test's p-value as its scipy
# function gives it, and its null distribution as a frozen scipy distribution.
coins = [(9, 12), (10, 12)]
tables = [[[7, 2], [3, 8]], [[5, 1], [2, 6]]]
observed, nulls, exact_pmfs = [], [], []
for heads, n in coins:
    observed.append(scipy.stats.binomtest(heads, n, alternative="greater").pvalue)
    nulls.append(tarvolo.pvalue_level(scipy.stats.binom(n, 0.5), alternative="greater"))
    exact_pmfs.append(([Fraction(math.comb(n, k), 2**n) for k in range(n + 1)], heads, "greater"))
for [a, b], [c, d] in tables:
    observed.append(scipy.stats.fisher_exact([[a, b], [c, d]]).pvalue)
    # The top-left count a given the margins: hypergeometric, from max(0, a - d) up.
    nulls.append(tarvolo.pvalue_level(scipy.stats.hypergeom(a + b + c + d, a + b, a + c)))
    low, high = max(0, a - d), min(a + b, a + c)
    exact_pmfs.append(([Fraction(math.comb(a + b, k) * math.comb(c + d, a + c - k), math.comb(a + b + c + d, a + c))
                        for k in range(low, high + 1)], a - low, "two-sided"))

# scipy's p-values differ from the attainable ones in their last bits: each stands for the one
# within a relative 1e-7 of it (tie_rtol, as R's fisher.test matches them).
combined = tarvolo.combine_pvalues(observed, nulls)


# The same from the definitions in exact rationals: each test's attainable p-values, and every
# combination of them whose product is at most the observed one, with its probability.
def pvalue(pmf, i, alternative):
    return sum(q for j, q in enumerate(pmf) if (j >= i if alternative == "greater" else q <= pmf[i]))


levels = [[(pvalue(pmf, i, alternative), q) for i, q in enumerate(pmf)] for pmf, _, alternative in exact_pmfs]
bound = math.prod(pvalue(pmf, i, alternative) for pmf, i, alternative in exact_pmfs)
exact = sum(math.prod(q for _, q in outcome) for outcome in itertools.product(*levels)
            if math.prod(p for p, _ in outcome) <= bound)

# Fisher's chi-squared law with 2n degrees of freedom, which holds for continuous p-values.
chi2 = scipy.stats.combine_pvalues(observed, method="fisher")

print("observed p-values:", ", ".join(f"{p:.4f}" for p in observed))
print(f"Fisher's statistic: {combined.statistic:.4f}")
print(f"tarvolo, exact:     {combined.pvalue:.5e} (exact: {combined.exact})")
print(f"exact rationals:    {float(exact):.5e}, within 1e-12: "
      f"{abs(Fraction(combined.pvalue) - exact) <= Fraction(1e-12) * exact}")
print(f"chi-squared law:    {chi2.pvalue:.3e}")
