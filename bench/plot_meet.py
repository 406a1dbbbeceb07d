"""Draws the walk's and the meet's times against the number of levels from the meet benchmark's JSON output."""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(source, target):
    with open(source) as f:
        data = json.load(f)
    rows = data["levels"]
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    levels = [r["levels"] for r in rows]
    ax.plot(levels, [r["meet"] for r in rows], marker="o", label="meet in the middle")
    timed = [r for r in rows if r["walk_timed"]]
    estimated = [r for r in rows if not r["walk_timed"]]
    ax.plot([r["levels"] for r in timed], [r["walk"] for r in timed], marker="s", color="C1",
            label="split walk, timed")
    if estimated:
        # Joined to the last timed point, drawn hollow: from the walk's rate.
        joined = timed[-1:] + estimated
        ax.plot([r["levels"] for r in joined], [r["walk"] for r in joined], marker="s", color="C1",
                linestyle="--", markerfacecolor="none", label="split walk, estimated from its rate")
    ax.set_yscale("log")
    ax.set_xlabel("levels (16 items each)")
    ax.set_ylabel("seconds")
    ax.set_title(f"Skewed tables at threshold {data['threshold']:g}, {data['threads']} threads")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(target, dpi=100)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_meet.py MEET_BENCH.json OUTPUT.png")
    main(sys.argv[1], sys.argv[2])
