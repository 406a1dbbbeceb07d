"""Measures from Python what a sum of a few microseconds costs by the walk and by meet: run by hand.

Each call is timed with timeit, in batches of calls, many times over; the best batch gives the
cost of a call, and the median and the worst say how much it varies.  The ratio meet/walk is of
the best times.  Run it from the source tree, with the package installed in build/venv:

    build/venv/bin/python bindings/python/bench/fixed_cost.py [--repeats N]
"""
import argparse
import statistics
import timeit

import numpy as np

import tarvolo


def skewed(nlevels, items, seed):
    """Many small values (exp(-6 u^2)) and uniform weights."""
    rng = np.random.default_rng(seed)
    return tarvolo.LevelTable([np.exp(-6 * rng.random(items) ** 2) for _ in range(nlevels)],
                              [rng.random(items) for _ in range(nlevels)])


CASES = [
    ("the README's three levels at 10",
     tarvolo.LevelTable([[3, 2], [2, 1], [4, 1]], [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]]), 10.0),
    ("4 levels of 4 items at 1e-3", skewed(4, 4, seed=1), 1e-3),
    ("3 levels of 8 items at 1e-3", skewed(3, 8, seed=2), 1e-3),
    ("5 levels of 6 items at 1e-3", skewed(5, 6, seed=3), 1e-3),
]


def per_call(table, threshold, method, repeats):
    """Seconds per call in each of `repeats` batches, sorted; a batch lasts about 20 ms."""
    timer = timeit.Timer(lambda: table.prodsum(threshold, method=method))
    number, _ = timer.autorange()
    number = max(1, number // 10)
    return sorted(t / number for t in timer.repeat(repeat=repeats, number=number))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=200, help="batches timed per sum (default 200)")
    args = parser.parse_args()
    print(f"best / median / worst of {args.repeats} batches, microseconds per call")
    print(f"{'table':34}  {'walk':>22}  {'meet':>22}  meet/walk (best)")
    for name, table, threshold in CASES:
        shown, best = [], {}
        for method in ("walk", "meet"):
            times = [1e6 * t for t in per_call(table, threshold, method, args.repeats)]
            best[method] = times[0]
            shown.append(f"{times[0]:6.2f} /{statistics.median(times):6.2f} /{times[-1]:6.2f}")
        print(f"{name:34}  {shown[0]:>22}  {shown[1]:>22}  {best['meet'] / best['walk']:.2f}")


if __name__ == "__main__":
    main()
