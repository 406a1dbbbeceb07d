"""Six sign tests combined exactly by each of scipy.stats.combine_pvalues' five methods with tarvolo, beside scipy's continuous laws."""
import numpy as np
import scipy.stats

import tarvolo

# Six coins, tossed n times each, tested one-sided for heads: each test's p-value as
# scipy.stats.binomtest gives it, and its null distribution as a frozen scipy distribution.
n = np.array([8, 9, 10, 11, 12, 13])
heads = np.array([6, 7, 6, 8, 8, 9])
observed = [scipy.stats.binomtest(int(k), int(m), alternative="greater").pvalue for k, m in zip(heads, n)]
nulls = [tarvolo.pvalue_level(scipy.stats.binom(int(m), 0.5), alternative="greater") for m in n]

print(f"{'method':<17} {'statistic':>10} {'exact':>10} {'scipy':>10}  summed by")
for method in ["fisher", "pearson", "tippett", "stouffer", "mudholkar_george"]:
    # Stouffer's weighted by the square roots of the tosses; the others take no weights.
    weights = np.sqrt(n) if method == "stouffer" else None
    exact = tarvolo.combine_pvalues(observed, nulls, method, weights)
    continuous = scipy.stats.combine_pvalues(observed, method=method, weights=weights)
    print(f"{method:<17} {exact.statistic:>10.4f} {exact.pvalue:>10.4g} {continuous.pvalue:>10.4g}  {exact.method}")
