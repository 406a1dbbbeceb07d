"""Draws the certified band of the tail of Fisher's statistic for 200 sign tests, and its width against rtol, into bounds.png."""
import json
import math
import sys

import matplotlib
import numpy as np

import tarvolo

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# The 200 sign tests of the guide's example: 5 to 10 observations each, outcomes drawn with a
# slight lean to heads; each level holds a test's attainable p-values, doubled (exactly, which
# doubles every product and the threshold alike), with their probabilities for a fair coin.
rng = np.random.default_rng(1)
sizes = rng.integers(5, 11, size=200).tolist()
heads = [int((rng.random(n) < 0.52).sum()) for n in sizes]
levels, observed = [], []
for n, h in zip(sizes, heads):
    pmf = [math.comb(n, k) / 2**n for k in range(n + 1)]
    levels.append(tarvolo.pvalue_level(pmf, alternative="greater"))
    observed.append(math.fsum(pmf[h:]))
table = tarvolo.LevelTable([2 * level.pvalues for level in levels], [level.probabilities for level in levels])
product = 1.0
for p in observed:
    product *= 2 * p

# The tail curve: P(P_1 ... P_200 <= t) at the observed product times powers of two (exact
# scalings, the same doubles everywhere), bounded in one call each within a coarse rtol, whose
# band shows, and a finer one.
thresholds = [math.ldexp(product, j) for j in range(-60, 31, 3)]
coarse = table.prodsum_bounds(thresholds, rtol=0.5, tail="lower", comparison="exact")
lower, upper, converged = table.prodsum_bounds(thresholds, rtol=1e-2, tail="lower", comparison="exact")
# Fisher's statistic at each threshold, -2 ln(product of the p-values), for the axis only.
statistic = [-2 * (math.log(t) - 200 * math.log(2)) for t in thresholds]

# The band's relative width at the observed product as rtol shrinks.
rtols = [0.3, 0.1, 0.03, 0.01, 0.003]
widths = []
for rtol in rtols:
    low, high, _ = table.prodsum_bounds(product, rtol=rtol, tail="lower", comparison="exact")
    widths.append((high - low) / high)

fig, (tail, band) = plt.subplots(1, 2, figsize=(10, 4.2))
tail.fill_between(statistic, coarse.lower, coarse.upper, color="tab:orange", alpha=0.3,
                  label="certified band, rtol 0.5")
tail.fill_between(statistic, lower, upper, color="tab:blue", alpha=0.8, label="certified band, rtol 1e-2")
tail.axvline(statistic[thresholds.index(product)], color="gray", ls=":", label="observed")
tail.set_yscale("log")
tail.set_xlabel("Fisher's statistic x = -2 ln(p_1 ... p_200)")
tail.set_ylabel("P(statistic >= x), 200 sign tests")
tail.set_title("The combined tail, bracketed")
tail.legend()
band.loglog(rtols, widths, marker="o", label="(upper - lower) / upper")
band.loglog(rtols, rtols, ls="--", color="gray", label="rtol")
band.invert_xaxis()
band.set_xlabel("rtol asked for")
band.set_ylabel("relative width at the observed product")
band.set_title("The band narrows as asked")
band.legend()
fig.tight_layout()

# The plotted numbers go into the PNG's metadata, so that a test can tell whether the picture
# still shows what the library computes.
data = {"thresholds": thresholds, "coarse lower": coarse.lower.tolist(), "coarse upper": coarse.upper.tolist(),
        "lower": lower.tolist(), "upper": upper.tolist(), "converged": converged.tolist(), "rtols": rtols,
        "widths": widths}
# Into bounds.png here, or the file named on the command line.
target = sys.argv[1] if len(sys.argv) > 1 else "bounds.png"
fig.savefig(target, dpi=100, metadata={"Comment": json.dumps(data)})
