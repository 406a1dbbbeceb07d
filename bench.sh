#!/bin/bash
# Builds the native library and runs both benchmarks; extra arguments go to Google Benchmark.
#
# The module's benchmark compares it with a literal build of its design;
# the layer's compares the split walk on T threads with one call, writes
# its runs to build/bench/layer.json and draws build/bench/speedup.png.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
ensure_packages "${build_packages[@]}" python3-matplotlib
build_preset linux
mkdir -p "$top/build/bench"
"$top/build/linux/tarvolo_bench" --benchmark_color=false "$@"
"$top/build/linux/tarvolo_layer_bench" --benchmark_color=false \
    --benchmark_out="$top/build/bench/layer.json" --benchmark_out_format=json "$@"
/usr/bin/python3 "$top/bench/plot_speedup.py" "$top/build/bench/layer.json" "$top/build/bench/speedup.png"
echo "speed-up against threads: build/bench/speedup.png"
