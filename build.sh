#!/bin/bash
# Installs what is missing, builds libtarvolo.so, tarvolo.dll, the Python and the R package, runs the examples.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
ensure_packages "${build_packages[@]}"
build_preset linux
build_preset windows
build_examples "$top/build/examples"
install_python_package
build_r_package
echo "built build/linux/libtarvolo.so, build/windows/tarvolo.dll and the Python package in build/venv"
echo "built build/r/tarvolo_$(r_package_version).tar.gz, installed in build/r-lib"
echo "linux:   $("$top/build/examples/examples-linux/small_table_c")"
echo "windows: $("$top/cmake/wine-run.sh" "$top/build/examples/examples-windows/small_table_c.exe" | tr -d '\r')"
echo "python:  $("$top/build/venv/bin/python" "$top/examples/small_table_package.py")"
echo "R:       $(R_LIBS="$top/build/r-lib" Rscript "$top/examples/table_from_items.R")"
