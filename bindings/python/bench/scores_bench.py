"""Poisson-binomial pmfs and a binomial's log-tails from Python: tarvolo beside numpy and scipy, in one run.

The Poisson-binomial pmf of n trials, p uniform in (0, 1), by tarvolo's ScoreTable.distribution and
by a numpy loop that convolves the trials one at a time (np.convolve with [1 - p, p]); every upper
log-tail of a binomial of 10^4 trials by ScoreTable.prodsum and by scipy.stats.binom.logsf.  Each
case is timed `repeats` times, the methods in turn, so that a change of the machine's load falls on
all of them; the report gives each one's median, least and greatest time and the ratio of tarvolo's
median to the other's, with the ratios' spread over the repetitions.  Run by ./bench.sh, or by hand
with the package installed in build/venv:

    build/venv/bin/python bindings/python/bench/scores_bench.py
"""
import os
import statistics
import time
import warnings

import numpy as np
import scipy.stats

import tarvolo


def seconds(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def report(case, methods, repeats):
    times = {name: [] for name in methods}
    for _ in range(repeats):
        for name, f in methods.items():
            times[name].append(seconds(f))
    print(f"\n{case} ({repeats} repetitions; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    for name, t in times.items():
        print(f"  {name:32s} median {1e3 * statistics.median(t):10.3f} ms  "
              f"(least {1e3 * min(t):9.3f}, greatest {1e3 * max(t):9.3f})")
    ours, *others = times
    for name in others:
        ratios = [a / b for a, b in zip(times[ours], times[name])]
        print(f"  {ours} / {name}: {statistics.median(times[ours]) / statistics.median(times[name]):.3f} "
              f"(repetitions {min(ratios):.3f} to {max(ratios):.3f})")


def convolved(p):
    pmf = np.ones(1)
    for q in p:
        pmf = np.convolve(pmf, [1 - q, q])
    return pmf


def poisson_binomial(n, repeats, threads=1):
    p = np.random.default_rng(29).random(n)
    table = tarvolo.ScoreTable([[0, 1]] * n, [[1 - q, q] for q in p])
    ours = f"tarvolo, {threads} thread{'s' if threads > 1 else ''}"
    with warnings.catch_warnings():
        # Most of the pmf lies below the doubles' range: tarvolo warns, numpy's loop gives 0.
        warnings.simplefilter("ignore", tarvolo.PrecisionWarning)
        report(f"Poisson-binomial pmf of {n} trials, p uniform in (0, 1)",
               {ours: lambda: table.distribution(threads=threads),
                "numpy convolution loop": lambda: convolved(p)}, repeats)
        weights = table.distribution(threads=threads).weights
    theirs = convolved(p)
    normal = weights >= np.finfo(float).tiny
    print(f"  numpy: largest relative difference {np.max(np.abs(theirs[normal] - weights[normal]) / weights[normal]):.2g} "
          f"where tarvolo's pmf is a normal double; {int(np.sum((theirs == 0) & (weights > 0)))} of {n + 1} points 0 "
          f"where tarvolo's are not")


def binomial_tails(n, p, repeats):
    table = tarvolo.ScoreTable([[0, 1]] * n, [[1 - p, p]] * n)
    k = np.arange(n + 1, dtype=float)
    report(f"every upper log-tail of a binomial of {n} trials at p = {p}",
           {"tarvolo, 1 thread": lambda: table.prodsum(k, tail="upper", method="merge", log=True, threads=1),
            "scipy.stats.binom.logsf": lambda: scipy.stats.binom.logsf(k - 1, n, p)}, repeats)


if __name__ == "__main__":
    poisson_binomial(1000, 21)
    poisson_binomial(10000, 11)
    binomial_tails(10000, 0.3, 11)
