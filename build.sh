#!/bin/bash
# Installs what is missing, builds libtarvolo.so and tarvolo.dll, runs the example.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
ensure_packages "${build_packages[@]}"
build_preset linux
build_preset windows
echo "built build/linux/libtarvolo.so and build/windows/tarvolo.dll"
echo "linux:   $("$top/build/linux/small_table")"
echo "windows: $("$top/cmake/wine-run.sh" "$top/build/windows/small_table.exe" | tr -d '\r')"
