"""Sums a table of ten levels by meet in the middle with the tarvolo package, and by the walk."""
import numpy as np

import tarvolo

# Ten levels of ten items: 10**10 combinations.
rng = np.random.default_rng(1)
table = tarvolo.LevelTable([rng.random(10) for _ in range(10)], [rng.random(10) for _ in range(10)])

# The same combinations both ways: meet lists the lower levels' combinations
# once and looks each upper path's partners up, in milliseconds; the walk
# takes a step for every qualifying combination.  Meet's sum is within a few
# ulps of the exact one and has the same bits everywhere, but not the walk's.
meet = table.prodsum(0.03, method="meet", comparison="single")
walk = table.prodsum(0.03, method="walk", comparison="single")
print(f"meet: {meet:.12g}, walk: {walk:.12g}")
assert abs(meet - walk) <= 1e-12 * abs(walk)
