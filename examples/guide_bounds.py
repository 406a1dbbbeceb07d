"""Hundreds of sign tests combined with certified bounds by the tarvolo package, beside a Monte Carlo estimate."""
import math
import time

import numpy as np

import tarvolo


def sign_tests(count, seed):
    """`count` sign tests of 5 to 10 observations each, their outcomes drawn with a slight lean to
    heads: each test's null level (its attainable p-values P(X >= heads) and their probabilities
    for a fair coin) and its observed p-value."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(5, 11, size=count).tolist()
    heads = [int((rng.random(n) < 0.52).sum()) for n in sizes]
    levels, observed = [], []
    for n, h in zip(sizes, heads):
        pmf = [math.comb(n, k) / 2**n for k in range(n + 1)]
        levels.append(tarvolo.pvalue_level(pmf, alternative="greater"))
        observed.append(math.fsum(pmf[h:]))
    return sizes, levels, observed


def monte_carlo(sizes, levels, observed, draws, seed):
    """P(P_1 ... P_n <= p_1 ... p_n) estimated from `draws` draws of every test under its null,
    with a 95% interval.  Products are compared as sums of -log2 p rounded to multiples of 2**-32
    and added as integers, which every machine adds alike."""
    rng = np.random.default_rng(seed)
    # Each test's outcome, drawn exactly: an integer below 2**n against the outcomes' counts.
    scores = np.zeros(draws, dtype=np.int64)
    for n, level in zip(sizes, levels):
        counts = np.cumsum([math.comb(n, k) for k in range(n + 1)])
        heads = np.searchsorted(counts, rng.integers(0, 2**n, size=draws), side="right")
        table = np.array([round(-math.log2(math.fsum(math.comb(n, j) for j in range(k, n + 1)) / 2**n) * 2**32)
                          for k in range(n + 1)], dtype=np.int64)
        scores += table[heads]
    threshold = sum(round(-math.log2(p) * 2**32) for p in observed)
    hits = int(np.count_nonzero(scores >= threshold))
    estimate = hits / draws
    half = 1.96 * math.sqrt(estimate * (1 - estimate) / draws)
    return estimate, estimate - half, estimate + half


print("tests  combined p-value bounds      rtol   converged  Monte Carlo (20,000 draws, 95% interval)")
for count, rtol in [(200, 1e-3), (1000, 0.03)]:
    sizes, levels, observed = sign_tests(count, seed=1)
    # Each level's values doubled, exactly: the product of a thousand p-values would come near
    # binary64's underflow, and doubling every value doubles every product and the threshold
    # alike, so the same combinations pass.
    table = tarvolo.LevelTable([2 * level.pvalues for level in levels], [level.probabilities for level in levels])
    threshold = 1.0
    for p in observed:
        threshold *= 2 * p
    lower, upper, converged = table.prodsum_bounds(threshold, rtol=rtol, tail="lower", comparison="exact")
    estimate, low, high = monte_carlo(sizes, levels, observed, draws=20000, seed=7)
    print(f"{count:5}  [{lower:.5f}, {upper:.5f}]  {rtol:<5}  {converged!s:9}  "
          f"{estimate:.4f} [{low:.4f}, {high:.4f}]")
