"""Measures how long Ctrl-C, R's interrupt and R's setTimeLimit take to end every method's long sum: run by hand.

Each run starts a child (Python, or Rscript with the package in build/r-lib) that sums a table for
hours, sends it SIGINT at a random moment of its sum (planning, listing, merging or walking), and
takes the time from the signal to the moment the interrupt comes out of the call: KeyboardInterrupt
in Python, R's interrupt condition in R.  For R's time limit the child sets setTimeLimit(elapsed =
a random moment) and takes the time from that moment to the limit's error.  Both processes read
the same clock (the system's), and every child checks that the package's next call is right.
Run it from the source tree, with the Python package installed in build/venv (and, for R, the
package built into build/r-lib, as check_r_package or r_test_file leave it):

    build/venv/bin/python bindings/python/bench/ctrl_c.py [--runs N] [--hosts python r] [--only walk-deep]
    taskset -c 0,1 build/venv/bin/python bindings/python/bench/ctrl_c.py
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import textwrap
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

# Tables of every shape: deep (two items a level: 2^50 and 2^60 combinations), wide (four levels
# of 3000 items), huge levels (three of a million, whose top level's nodes each hold 10^12
# leaves), the skewed tables users bring, products that merge (2000 binomial trials, 300 dice).  Each is (levels, items, values), the values drawn as `values` says.
TABLES = {
    "deep50": (50, 2, "near1"),
    "deep60": (60, 2, "near1"),
    "wide": (4, 3000, "uniform"),
    "huge": (3, 1000000, "uniform"),
    "skewed": (10, 20, "skewed"),
    "deep70-half": (70, 2, "half"),
    "binomial": (2000, 2, "binomial"),
    "dice": (300, 6, "dice"),
}

# The sums, each of hours: name -> (table, threshold, call, threads).  call is prodsum's method,
# tail and comparison, or "bounds" (prodsum_bounds at rtol 1e-12, the exact comparison's lower
# tail) or "distribution".  threads None: every processor.
SUMS = {
    "walk-deep": ("deep50", 0.0, ("walk", "upper", "single"), 4),
    "walk-deep-1": ("deep60", 0.0, ("walk", "upper", "single"), 1),
    "walk-wide": ("wide", 0.0, ("walk", "upper", "single"), None),
    "walk-huge": ("huge", 0.0, ("walk", "upper", "single"), None),
    "walk-skewed": ("skewed", 1e-5, ("walk", "upper", "single"), None),
    "meet-deep-exact": ("deep70-half", 1e-9, ("meet", "upper", "exact"), None),
    "meet-deep-lower": ("deep70-half", 1e-9, ("meet", "lower", "exact"), None),
    "meet-huge": ("huge", 1e-3, ("meet", "upper", "single"), None),
    "meet-wide": ("wide", 1e-3, ("meet", "upper", "exact"), None),
    "merge-binomial": ("binomial", 1e-300, ("merge", "lower", "exact"), None),
    "merge-dice": ("dice", 1e-30, ("merge", "upper", "exact"), None),
    "auto-deep": ("deep70-half", 1e-9, ("auto", "lower", "exact"), None),
    "auto-skewed": ("skewed", 1e-5, ("auto", "upper", "single"), None),
    "bounds-skewed": ("skewed", 1e-5, "bounds", None),
    "bounds-deep": ("deep70-half", 1e-9, "bounds", None),
    "distribution": ("binomial", None, "distribution", None),
}

PY_CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import tarvolo

    # SIGINT may start out ignored (a background job of a non-interactive shell).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    nlevels, items, kind = TABLE
    rng = np.random.default_rng(3)
    draw = {"near1": lambda: 0.95 + 0.05 * rng.random(items), "uniform": lambda: 1 - rng.random(items),
            "skewed": lambda: np.exp(-6 * rng.random(items) ** 2), "half": lambda: 0.5 + 0.5 * rng.random(items),
            "binomial": lambda: np.array([0.3, 0.7]), "dice": lambda: np.arange(1, 7) / 6}[kind]
    values = [draw() for _ in range(nlevels)]
    weights = [v if kind == "binomial" else np.full(6, 1 / 6) if kind == "dice" else rng.random(items)
               for v in values]
    table = tarvolo.LevelTable(values, weights)

    def call():
        if CALL == "distribution":
            return table.distribution(threads=THREADS)
        if CALL == "bounds":
            return table.prodsum_bounds(THRESHOLD, rtol=1e-12, tail="lower", comparison="exact", threads=THREADS)
        method, tail, comparison = CALL
        return table.prodsum(THRESHOLD, method=method, tail=tail, comparison=comparison, threads=THREADS)

    print("summing", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print(time.time(), flush=True)
    small = tarvolo.LevelTable([[0.5, 0.25]], [[1.0, 2.0]])
    assert small.prodsum(0.3, method="walk", tail="upper", comparison="single") == 1.0
""")

R_CHILD = textwrap.dedent("""
    suppressMessages(library(tarvolo))
    args <- TABLE
    nlevels <- args[[1]]; items <- args[[2]]; kind <- args[[3]]
    set.seed(3)
    draw <- switch(kind, near1 = function() 0.95 + 0.05 * runif(items), uniform = function() 1 - runif(items),
                   skewed = function() exp(-6 * runif(items)^2), half = function() 0.5 + 0.5 * runif(items),
                   binomial = function() c(0.3, 0.7), dice = function() (1:6) / 6)
    values <- replicate(nlevels, draw(), simplify = FALSE)
    weights <- if (kind == "binomial") values else if (kind == "dice") rep(list(rep(1 / 6, 6)), nlevels) else
        lapply(values, function(v) runif(length(v)))
    table <- level_table(values, weights)
    call <- function() {
        if (identical(CALL, "distribution"))
            return(product_distribution(table, threads = THREADS, progress = FALSE))
        if (identical(CALL, "bounds"))
            return(prodsum_bounds(table, THRESHOLD, rtol = 1e-12, tail = "lower", comparison = "exact",
                                  threads = THREADS, progress = FALSE))
        prodsum(table, THRESHOLD, method = CALL[[1]], tail = CALL[[2]], comparison = CALL[[3]],
                threads = THREADS, progress = FALSE)
    }
    now <- function() as.numeric(Sys.time())
    limit <- LIMIT
    cat("summing\\n")
    flush(stdout())
    outcome <- if (is.null(limit)) {
        tryCatch({ call(); "finished" }, interrupt = function(i) sprintf("%.6f", now()))
    } else {
        start <- now()
        setTimeLimit(elapsed = limit, transient = TRUE)
        tryCatch({ call(); "finished" }, error = function(e) {
            stopped <- now()
            setTimeLimit()
            if (!grepl("time limit", conditionMessage(e))) stop(e)
            sprintf("%.6f", stopped - (start + limit))
        })
    }
    setTimeLimit()
    cat(outcome, "\\n")
    stopifnot(identical(prodsum(level_table(list(c(0.5, 0.25)), list(c(1, 2))), 0.3, method = "walk",
                                tail = "upper", comparison = "single", progress = FALSE), 1))
""")


def r_literal(x):
    if x is None:
        return "NULL"
    if isinstance(x, str):
        return repr(x).replace("'", '"')
    if isinstance(x, tuple):
        return "list(" + ", ".join(r_literal(e) for e in x) + ")"
    return repr(x)


def child_command(host, name, limit):
    table, threshold, call, threads = SUMS[name]
    if host == "python":
        code = (PY_CHILD.replace("TABLE", repr(TABLES[table])).replace("CALL", repr(call))
                .replace("THRESHOLD", repr(threshold)).replace("THREADS", repr(threads)))
        return [sys.executable, "-c", code], None
    code = (R_CHILD.replace("TABLE", r_literal(TABLES[table])).replace("CALL", r_literal(call))
            .replace("THRESHOLD", r_literal(threshold)).replace("THREADS", r_literal(threads))
            .replace("LIMIT", r_literal(limit)))
    env = dict(os.environ, R_LIBS=os.path.join(TOP, "build", "r-lib"))
    return ["Rscript", "-e", code], env


def one_run(host, name, stop, latest):
    """The seconds from the signal (or the time limit) to the interrupt out of the call; None
    where the sum ended first."""
    moment = random.uniform(0.0, latest)
    command, env = child_command(host, name, moment if stop == "time-limit" else None)
    # The child starts with SIGINT at its default, whatever this process ignores.
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, env=env,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        line = child.stdout.readline().strip()
        assert line == "summing", line
        if stop == "sigint":
            time.sleep(moment)
            sent = time.time()
            child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # A sum that ended before the signal leaves the signal to what follows it.
    if out.split()[:1] == ["finished"]:
        return None
    assert child.returncode == 0, f"{name}: the child failed ({child.returncode}): {out}"
    word = out.split()[0]
    return float(word) - sent if stop == "sigint" else float(word)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10, help="runs of each sum (default 10)")
    parser.add_argument("--latest", type=float, default=3.0,
                        help="the latest moment of the signal after the sum starts, in s (default 3)")
    parser.add_argument("--hosts", nargs="+", default=["python", "r"], choices=["python", "r"])
    parser.add_argument("--only", nargs="+", default=list(SUMS), choices=list(SUMS), help="the sums to run")
    parser.add_argument("--stops", nargs="+", default=["sigint", "time-limit"], choices=["sigint", "time-limit"],
                        help="how R's calls are stopped (Python's by SIGINT alone)")
    args = parser.parse_args()
    random.seed(1)
    print(f"{args.runs} runs each, the stop from 0 to {args.latest} s into the sum")
    print(f"{'host':6} {'stop':10} {'sum':17} {'table':12} {'call':22} {'threads':7}  "
          f"{'median':>7} {'worst':>7}  (ms from the stop to the interrupt out of the call)")
    for host in args.hosts:
        for stop in ("sigint",) if host == "python" else args.stops:
            for name in args.only:
                table, _, call, threads = SUMS[name]
                runs = [one_run(host, name, stop, args.latest) for _ in range(args.runs)]
                ms = sorted(1000 * s for s in runs if s is not None)
                finished = sum(s is None for s in runs)
                shown = call if isinstance(call, str) else "/".join(call)
                figures = f"{statistics.median(ms):7.1f} {ms[-1]:7.1f}" if ms else f"{'-':>7} {'-':>7}"
                note = f"  ({finished} ended before the stop)" if finished else ""
                print(f"{host:6} {stop:10} {name:17} {table:12} {shown:22} {str(threads or 'all'):7}  "
                      f"{figures}{note}", flush=True)


if __name__ == "__main__":
    main()
