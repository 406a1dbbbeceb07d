#!/bin/bash
# Builds the native library and runs its benchmark; extra arguments go to Google Benchmark.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
ensure_packages "${build_packages[@]}"
build_preset linux
exec "$top/build/linux/tarvolo_bench" --benchmark_color=false "$@"
