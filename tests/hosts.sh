#!/bin/bash
# Installs both builds into fresh prefixes and takes the library up from every host:
# CMake and pkg-config consumers (natively and for Windows, under Wine), Python, R.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/setup.sh"
root=$(mktemp -d "$top/build/hosts.XXXXXX")
trap 'rm -rf "$root"' EXIT
wine() { "$top/cmake/wine-run.sh" "$@" | tr -d '\r'; }
expect() {  # expect WHAT OUTPUT PATTERN
    if ! grep -Eq "$3" <<<"$2"; then
        echo "FAIL: $1 printed: $2" >&2
        exit 1
    fi
    echo "ok: $1: $2"
}

build_examples "$root"
linux=$root/prefix-linux windows=$root/prefix-windows
for f in include/tarvolo.h lib/libtarvolo.so.1.0.0 lib/libtarvolo.so.1 lib/libtarvolo.so \
    lib/cmake/tarvolo/tarvoloConfig.cmake lib/cmake/tarvolo/tarvoloConfigVersion.cmake \
    lib/pkgconfig/tarvolo.pc; do
    [ -e "$linux/$f" ] || { echo "FAIL: $linux/$f not installed" >&2; exit 1; }
done
for f in include/tarvolo.h bin/tarvolo.dll lib/libtarvolo.dll.a lib/tarvolo.lib \
    lib/cmake/tarvolo/tarvoloConfig.cmake lib/pkgconfig/tarvolo.pc; do
    [ -e "$windows/$f" ] || { echo "FAIL: $windows/$f not installed" >&2; exit 1; }
done
# The MSVC import library names the DLL and its four routines.
names=$(x86_64-w64-mingw32-nm "$windows/lib/tarvolo.lib" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
expect "tarvolo.lib" "$names" '^cumsum prodrecfunction recfun sum $'

# CMake consumers through find_package(tarvolo CONFIG REQUIRED).
expect "C through CMake" "$("$root/examples-linux/small_table_c")" '^prodrecfunction: 0.1875$'
expect "C++ through CMake" "$("$root/examples-linux/small_table_cpp")" '^recfun: 0.125, sum of weights: 3$'
expect "Windows C through CMake" "$(wine "$root/examples-windows/small_table_c.exe")" '^prodrecfunction: 0.1875$'
expect "Windows C++ through CMake" "$(wine "$root/examples-windows/small_table_cpp.exe")" '^recfun: 0.125'
expect "Windows host loading tarvolo.dll by name" "$(wine "$root/examples-windows/load_by_name.exe")" \
    '^cumsum: 0 3 3 5, by ordinal too: yes$'

# pkg-config, natively and for MinGW.
cd "$root"
export PKG_CONFIG_PATH=$linux/lib/pkgconfig
expect "pkg-config" "$(pkg-config --modversion tarvolo) $(pkg-config --cflags --libs tarvolo)" \
    "^1.0.0 -I$linux/include -L$linux/lib -ltarvolo \$"
cp "$top/examples/small_table.c" .
cc small_table.c $(pkg-config --cflags --libs tarvolo) -o small_table
expect "C through pkg-config" "$(LD_LIBRARY_PATH=$linux/lib ./small_table)" '^prodrecfunction: 0.1875$'
export PKG_CONFIG_PATH=$windows/lib/pkgconfig
x86_64-w64-mingw32-gcc small_table.c $(pkg-config --cflags --libs tarvolo) -o small_table.exe
cp "$windows/bin/tarvolo.dll" .
expect "Windows C through pkg-config" "$(wine ./small_table.exe)" '^prodrecfunction: 0.1875$'

# Python through ctypes and R through .C, on the installed library.
expect "Python" "$(python3 "$top/examples/small_table.py" "$linux/lib/libtarvolo.so.1")" \
    '^prodrecfunction: 0.1875, offsets: \[0, 2, 4, 6\], recfun: 0.125, sum: 3.0$'
expect "R" "$(Rscript "$top/examples/small_table.R" "$linux/lib/libtarvolo.so.1")" \
    '^prodrecfunction: 0.1875  cumsum: 0 3 3 5 $'

# The README shows these very programs and commands.
python3 "$top/tests/check_readme.py"
