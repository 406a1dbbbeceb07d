"""Draws P(product of m dice >= t) against t on log-log axes, a whole tail curve per call, into tail.png."""
import json
import sys

import matplotlib
import numpy as np

import tarvolo

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Eight thresholds a decade, 10**(k/8) to three digits, from 1 to 10**7, written as decimals:
# every machine reads them as the same doubles, where powers such as 10.0 ** (k / 8) can come
# out of numpy or the C library with other last bits on other processors.
steps = ["1", "1.33", "1.78", "2.37", "3.16", "4.22", "5.62", "7.50"]
thresholds = np.array([float(f"{step}e{decade}") for decade in range(7) for step in steps] + [1e7])

# One call sums them all, a walk each on the same threads.
curves = {}
for m in (3, 6, 9):
    dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)
    curves[m] = dice.prodsum(thresholds, method="walk", comparison="single")

fig, ax = plt.subplots(figsize=(6.5, 4.5))
for m, tail in curves.items():
    shown = tail > 0  # log axes have no room for 0, beyond the largest product 6**m
    ax.plot(thresholds[shown], tail[shown], marker=".", label=f"{m} dice")
ax.set_xscale("log")
ax.set_yscale("log")
ax.set_xlabel("threshold t")
ax.set_ylabel("P(product of the dice >= t)")
ax.set_title("Tails of products of fair dice")
ax.grid(True, which="major", alpha=0.3)
ax.legend()
fig.tight_layout()

# The plotted numbers go into the PNG's metadata, so that a test can tell
# whether the picture still shows what the library computes.
data = {"thresholds": thresholds.tolist(), **{f"{m} dice": tail.tolist() for m, tail in curves.items()}}
# Into tail.png here, or the file named on the command line.
target = sys.argv[1] if len(sys.argv) > 1 else "tail.png"
fig.savefig(target, dpi=100, metadata={"Comment": json.dumps(data)})
