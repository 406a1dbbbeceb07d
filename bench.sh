#!/bin/bash
# Builds the native library and runs the benchmarks; extra arguments go to Google Benchmark.
#
# The module's benchmark compares it with a literal build of its design;
# the layer's compares the split walk on T threads with one call, writes
# its runs to build/bench/layer.json and draws build/bench/speedup.png;
# the meet's compares meet in the middle with the split walk, both on
# every core, and draws their times against the levels in
# build/bench/meet.png; the meet's events benchmark times every tail and
# comparison against the upper tail by the single-precision test, and
# its pace against one thread, a plain radix sort and fresh memory; the
# bounds' times certified bounds on hundreds and thousands of sign tests
# and sets them against Monte Carlo; the scores' times Poisson-binomial
# pmfs, a binomial's tails and the sum of dice, and sets them against R's
# PoissonBinomial and pbinom, numpy and scipy; the combinations' times
# each of the five combinations of a thousand sign tests.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
build_preset linux
mkdir -p "$top/build/bench"
"$top/build/linux/tarvolo_bench" --benchmark_color=false "$@"
"$top/build/linux/tarvolo_layer_bench" --benchmark_color=false \
    --benchmark_out="$top/build/bench/layer.json" --benchmark_out_format=json "$@"
/usr/bin/python3 "$top/bench/plot_speedup.py" "$top/build/bench/layer.json" "$top/build/bench/speedup.png"
TARVOLO_MEET_JSON="$top/build/bench/meet.json" "$top/build/linux/tarvolo_meet_bench" --benchmark_color=false "$@"
/usr/bin/python3 "$top/bench/plot_meet.py" "$top/build/bench/meet.json" "$top/build/bench/meet.png"
# Merge: the binomial's whole tail on one thread and on all, dice by exact products.
"$top/build/linux/tarvolo_merge_bench"
"$top/build/linux/tarvolo_meet_events_bench"
# Meet's pace on skewed 12 x 16: threads, its sort against a plain radix sort, its list memory kept.
"$top/build/linux/tarvolo_meet_pace_bench"
# Certified bounds on many sign tests against Monte Carlo, its own runs.
"$top/build/linux/tarvolo_bounds_bench"
# Score tables: Poisson-binomial pmfs of 1000 and 10^4 trials and 20 dice, one thread, and 10^5 on
# 15; then from R beside PoissonBinomial's DivideFFT and Convolve and pbinom, and from Python beside
# a numpy convolution loop and scipy's binom, on the same p.
"$top/build/linux/tarvolo_scores_bench" --benchmark_color=false --benchmark_report_aggregates_only=true "$@"
build_r_package
R_LIBS="$top/build/r-lib" Rscript "$top/bench/scores_bench.R"
install_python_package
"$top/build/venv/bin/python" "$top/bindings/python/bench/scores_bench.py"
# The five combinations of 1000 sign tests to rtol 1e-3, on 15 threads.
"$top/build/linux/tarvolo_combine_bench"
echo "speed-up against threads: build/bench/speedup.png; walk and meet against levels: build/bench/meet.png"
