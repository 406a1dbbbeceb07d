#!/bin/bash
# Installs what is missing, builds libtarvolo.so, tarvolo.dll and the Python package, runs the example.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
ensure_packages "${build_packages[@]}"
build_preset linux
build_preset windows
build_examples "$top/build/examples"
install_python_package
echo "built build/linux/libtarvolo.so, build/windows/tarvolo.dll and the Python package in build/venv"
echo "linux:   $("$top/build/examples/examples-linux/small_table_c")"
echo "windows: $("$top/cmake/wine-run.sh" "$top/build/examples/examples-windows/small_table_c.exe" | tr -d '\r')"
echo "python:  $("$top/build/venv/bin/python" "$top/examples/small_table_package.py")"
