"""Draws the split walk's speed-up against threads from the layer benchmark's JSON output."""
import json
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def best_times(path):
    """The least real time of every benchmark, by name."""
    best = {}
    with open(path) as f:
        for run in json.load(f)["benchmarks"]:
            if run.get("run_type") != "iteration":
                continue
            # Names carry Google Benchmark's suffixes: ".../repeats:3/real_time".
            name = run["run_name"].split("/repeats:")[0]
            best[name] = min(best.get(name, float("inf")), run["real_time"])
    return best


def main(source, target):
    best = best_times(source)
    fig, ax = plt.subplots(figsize=(6, 4.5))
    most = 1
    for table in ("uniform", "skewed"):
        one = best.get(f"{table}/prodrecfunction")
        points = sorted(
            (int(m.group(1)), one / t)
            for name, t in best.items()
            if (m := re.fullmatch(rf"{table}/prodsum/threads:(\d+)", name))
        )
        if one is None or not points:
            continue
        threads, speedup = zip(*points)
        most = max(most, max(threads))
        ax.plot(threads, speedup, marker="o", label=f"{table} table")
    ax.plot([1, most], [1, most], color="grey", linestyle=":", label="ideal")
    ax.plot([1, most], [0.7, 0.7 * most], color="grey", linestyle="--", label="0.7 × threads")
    ax.set_xlabel("threads")
    ax.set_ylabel("speed-up over one prodrecfunction call")
    ax.set_title("Split walk on T threads")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(target, dpi=100)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_speedup.py LAYER_BENCH.json OUTPUT.png")
    main(sys.argv[1], sys.argv[2])
