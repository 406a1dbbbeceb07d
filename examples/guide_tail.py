"""Draws P(product of m dice >= t) against t on log-log axes, a whole tail curve per call, into docs/tail.png."""
import json
import pathlib
import sys

import matplotlib
import numpy as np

import tarvolo

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Eight thresholds a decade; one call sums them all, a walk each on the same threads.
thresholds = 10.0 ** (np.arange(57) / 8)
curves = {}
for m in (3, 6, 9):
    dice = tarvolo.LevelTable([range(1, 7)] * m, [[1 / 6] * 6] * m)
    curves[m] = dice.prodsum(thresholds)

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
target = sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "docs" / "tail.png"
fig.savefig(target, dpi=100, metadata={"Comment": json.dumps(data)})
