#!/bin/bash
# Installs what is missing, builds libtarvolo.so and tarvolo.dll, runs the example.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
ensure_packages "${build_packages[@]}"
build_preset linux
build_preset windows
build_examples "$top/build/examples"
echo "built build/linux/libtarvolo.so and build/windows/tarvolo.dll"
echo "linux:   $("$top/build/examples/examples-linux/small_table_c")"
echo "windows: $("$top/cmake/wine-run.sh" "$top/build/examples/examples-windows/small_table_c.exe" | tr -d '\r')"
