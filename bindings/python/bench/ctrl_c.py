"""Measures how long Ctrl-C takes to end a long walk and a long meet from Python: run by hand, repeated, with the spread.

Each run starts a child Python that sums a table for hours, sends it SIGINT at a random moment
of its sum (planning, listing or walking), and takes the time from the signal to the moment
the child's KeyboardInterrupt comes out of prodsum; CLOCK_MONOTONIC is the same clock in both
processes.  Run it from the source tree, with the package installed in build/venv:

    build/venv/bin/python bindings/python/bench/ctrl_c.py [--runs N] [--threads T]
    taskset -c 0,1 build/venv/bin/python bindings/python/bench/ctrl_c.py
"""
import argparse
import random
import signal
import statistics
import subprocess
import sys
import textwrap
import time

# Sums of hours: every one of 40**8 combinations passes threshold 0 in the walk; in the meet,
# every one of 48**12 passes 1e-30, and in 48 MB no list fits but the last level's.
SUMS = {
    "walk": ("tarvolo.LevelTable([1 - rng.random(40) for _ in range(8)], [rng.random(40) for _ in range(8)])",
             "0.0, threads=THREADS"),
    "meet": ("tarvolo.LevelTable([[0.5 + i / 100 for i in range(48)]] * 12, [[0.25] * 48] * 12)",
             "1e-30, method='meet', memory_limit=48 << 20, threads=THREADS"),
}

CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import tarvolo

    # SIGINT may start out ignored (a background job of a non-interactive shell).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(3)
    table = TABLE
    last = (0, 0)

    def progress(done, total):
        global last
        last = (done, total)

    print("summing", flush=True)
    try:
        table.prodsum(ARGUMENTS, progress=progress)
        print("finished", flush=True)
    except KeyboardInterrupt:
        stopped = time.monotonic()
        print(stopped, "before-the-total" if last[1] == 0 else "counting", flush=True)
""")


def one_run(kind, threads, latest):
    """The seconds from SIGINT to KeyboardInterrupt out of prodsum, and the phase it met: before
    the first report with a total (a meet's planning), or while the reports count up to it."""
    table, arguments = SUMS[kind]
    code = CHILD.replace("TABLE", table).replace("ARGUMENTS", arguments.replace("THREADS", threads))
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "summing"
        time.sleep(random.uniform(0.0, latest))
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    stopped, phase = out.split()
    return float(stopped) - sent, phase


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="runs of each sum (default 20)")
    parser.add_argument("--threads", default="None", help="prodsum's threads (default None: every processor)")
    parser.add_argument("--latest", type=float, default=3.0,
                        help="the latest moment of the signal after the sum starts, in s (default 3)")
    args = parser.parse_args()
    random.seed(1)
    print(f"threads={args.threads}, {args.runs} runs each, SIGINT from 0 to {args.latest} s into the sum")
    print("sum   phases met                          min     median  90%     max     "
          "(ms from SIGINT to KeyboardInterrupt)")
    for kind in SUMS:
        runs = [one_run(kind, args.threads, args.latest) for _ in range(args.runs)]
        ms = sorted(1000 * seconds for seconds, _ in runs)
        phases = {phase: sum(p == phase for _, p in runs) for phase in ("before-the-total", "counting")}
        shown = ", ".join(f"{n} {phase}" for phase, n in phases.items() if n)
        print(f"{kind:5} {shown:34}  {ms[0]:6.1f}  {statistics.median(ms):6.1f}  "
              f"{ms[int(0.9 * (len(ms) - 1))]:6.1f}  {ms[-1]:6.1f}")


if __name__ == "__main__":
    main()
