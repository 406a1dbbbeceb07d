"""A binomial tail as a tail of a product: P(at least k successes in n trials) with the tarvolo package."""
import math
from fractions import Fraction

import tarvolo


def exact_tail(n, k, p):
    """P(at least k successes in n trials of probability p), in exact rational arithmetic."""
    p = Fraction(p)
    return sum(math.comb(n, j) * p**j * (1 - p) ** (n - j) for j in range(k, n + 1))


# A trial is a level with two items: value 2 with weight p (a success) and
# value 1 with weight 1 - p.  The product of the n values is 2**successes,
# which reaches the threshold 2**k exactly when there are k successes or more.
print(" n  k     p  method  P(successes >= k)       exact                   relative difference")
for n, k, p, method in [(10, 5, 0.3, "walk"), (40, 34, 0.7, "walk"), (40, 34, 0.05, "walk"),
                        (40, 34, 0.7, "meet"), (46, 36, 0.7, "meet")]:
    trials = tarvolo.LevelTable([[2, 1]] * n, [[p, 1 - p]] * n)
    tail = trials.prodsum(2**k, method=method, comparison="single")
    exact = exact_tail(n, k, p)
    difference = abs(Fraction(tail) - exact) / exact
    print(f"{n:2} {k:2} {p:5}  {method}    {tail:<23.17g} {float(exact):<23.17g} {float(difference):.1e}")
    assert difference < 1e-13
