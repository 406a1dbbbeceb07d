"""Draws certified bands of score tables' upper tails: a Poisson-binomial's far below 1e-308, in logarithms, and a weighted count's that no exact method reaches, into score_bounds.png."""
import json
import math
import sys

import matplotlib
import numpy as np

import tarvolo

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

rng = np.random.default_rng(2)

# A Poisson-binomial count of 2000 trials of probabilities below 0.02: its upper tail from
# k = 0 to 450, down to about 1e-430, bounded in logarithms at a loose rtol, beside merge's
# exact sums (within merge's bound of them).
n = 2000
p = 0.02 * rng.random(n)
trials = tarvolo.ScoreTable([[0, 1]] * n, np.stack([1 - p, p], axis=1))
ks = list(range(0, 451, 10))
counts = trials.prodsum_bounds(ks, rtol=0.5, tail="upper", log=True)
merged = trials.prodsum(ks, tail="upper", method="merge", log=True)

# A weighted count: 60 trials, each adding its own weight in (0.5, 1.5) when it succeeds. Its
# 2^60 sums rarely repeat, which neither merge nor meet can hold; the bounds bracket its
# upper tail at rtol 0.5, whose band shows, and at 1e-3.
m = 60
size = rng.uniform(0.5, 1.5, size=m)
chance = rng.uniform(0.1, 0.4, size=m)
weighted = tarvolo.ScoreTable([[0, x] for x in size], np.stack([1 - chance, chance], axis=1))
total = math.fsum(size)
xs = [total * j / 60 for j in range(41)]
coarse = weighted.prodsum_bounds(xs, rtol=0.5, tail="upper")
fine = weighted.prodsum_bounds(xs, rtol=1e-3, tail="upper")

to_log10 = 1 / math.log(10)
fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.2))
# On the lattice of whole counts the grid is exact from its first pass: the band meets
# within some 1e-11 of the logarithms, far inside rtol.
left.fill_between(ks, counts.lower * to_log10, counts.upper * to_log10, color="tab:orange", alpha=0.6,
                  label="certified band, rtol 0.5")
left.plot(ks, merged * to_log10, color="tab:blue", lw=1, label="merge's exact sums")
left.axhline(math.log10(2.0 ** -1022), color="gray", ls=":", label="least normal double")
left.set_xlabel("k")
left.set_ylabel("log10 P(K >= k)")
left.set_title("Poisson-binomial of 2000 trials, in logarithms")
left.legend()
# Each band over the middle of the finer one, where the tail is not 0: its relative width.
middle = (fine.lower + fine.upper) / 2
shown = middle > 0
right.fill_between(np.array(xs)[shown], (coarse.lower / middle)[shown], (coarse.upper / middle)[shown],
                   color="tab:orange", alpha=0.4, label="certified band, rtol 0.5")
right.fill_between(np.array(xs)[shown], (fine.lower / middle)[shown], (fine.upper / middle)[shown],
                   color="tab:blue", alpha=0.9, label="certified band, rtol 1e-3")
right.set_xlabel("x")
right.set_ylabel("bounds on P(S >= x), over the finer band's middle")
right.set_title("60 weighted trials: 2^60 sums")
right.legend(loc="lower left")
fig.tight_layout()

# The plotted numbers go into the PNG's metadata, so that a test can tell whether the picture
# still shows what the library computes.
data = {"ks": ks, "lower": counts.lower.tolist(), "upper": counts.upper.tolist(),
        "converged": counts.converged.tolist(), "merged": merged.tolist(), "xs": xs,
        "coarse lower": coarse.lower.tolist(), "coarse upper": coarse.upper.tolist(),
        "fine lower": fine.lower.tolist(), "fine upper": fine.upper.tolist(),
        "fine converged": fine.converged.tolist()}
# Into score_bounds.png here, or the file named on the command line.
target = sys.argv[1] if len(sys.argv) > 1 else "score_bounds.png"
fig.savefig(target, dpi=100, metadata={"Comment": json.dumps(data)})
