"""Sums of scores with tarvolo: twenty dice exactly, a Poisson-binomial tail, and a tail of 1e-20000 in logarithms."""
import math
from fractions import Fraction

import scipy.stats

import tarvolo

# Twenty dice, each face of weight 1: every sum with its number of outcomes.
dice = tarvolo.ScoreTable([range(1, 7)] * 20, [[1] * 6] * 20)
sums, counts = dice.distribution()
print(f"{len(sums)} sums, {sums[0]:.0f} to {sums[-1]:.0f}; outcomes in all: {counts.sum():.0f} = 6^20")
# Each count is an integer below 2^53, and so is their total: exact.
reaching = int(counts[sums >= 70].sum())
fair = tarvolo.ScoreTable([range(1, 7)] * 20, [[1 / 6] * 6] * 20)
tail = fair.prodsum(70, tail="upper", method="merge")
exact = Fraction(reaching, 6**20)
print(f"P(S >= 70) = {tail:.17g}; {reaching} / 6^20 = {float(exact):.17g}")

# A Poisson-binomial count: 9 trials of probabilities 0.1 to 0.9; its pmf
# in exact rationals, trial by trial, for the reference.
p = [k / 10 for k in range(1, 10)]
trials = tarvolo.ScoreTable([[0, 1]] * len(p), [[1 - q, q] for q in p])
pmf = [Fraction(1)]
for q in p:
    miss, hit = Fraction(1 - q), Fraction(q)
    pmf = [a * miss + b * hit for a, b in zip(pmf + [0], [0] + pmf)]
tail = trials.prodsum(7, tail="upper", method="merge")
exact = sum(pmf[7:])
print(f"P(K >= 7) = {tail:.17g}, relative error {float(abs(Fraction(tail) - exact) / exact):.1e}")

# P(K = 10^4) of 10^4 trials at p = 0.01: about 1e-20000, far below the
# doubles, answered in logarithms; scipy's logpmf is rounded, so the two
# agree to a tolerance.
n = 10_000
trials = tarvolo.ScoreTable([[0, 1]] * n, [[0.99, 0.01]] * n)
logged = trials.prodsum(n, tail="upper", method="merge", log=True)
reference = scipy.stats.binom.logpmf(n, n, 0.01)
print(f"log P(K = {n}) = {logged:.10g}: 10^{logged / math.log(10):.4f}; "
      f"scipy within 1e-12: {abs(logged - reference) <= 1e-12 * abs(reference)}")
