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
for f in include/tarvolo.h include/tarvolo/tarvolo.hpp lib/libtarvolo_cxx.a lib/libtarvolo.so.1.0.0 lib/libtarvolo.so.1 lib/libtarvolo.so \
    lib/cmake/tarvolo/tarvoloConfig.cmake lib/cmake/tarvolo/tarvoloConfigVersion.cmake \
    lib/pkgconfig/tarvolo.pc share/doc/tarvolo/LICENSE; do
    [ -e "$linux/$f" ] || { echo "FAIL: $linux/$f not installed" >&2; exit 1; }
done
for f in include/tarvolo.h include/tarvolo/tarvolo.hpp lib/libtarvolo_cxx.a bin/tarvolo.dll lib/libtarvolo.dll.a lib/tarvolo.lib \
    lib/cmake/tarvolo/tarvoloConfig.cmake lib/pkgconfig/tarvolo.pc share/doc/tarvolo/LICENSE; do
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
expect "C++ layer through CMake" "$("$root/examples-linux/table_from_items")" \
    '^prodsum: 0.1875 over 3 levels, by meet: 0.1875$'
expect "Windows C++ layer through CMake" "$(wine "$root/examples-windows/table_from_items.exe")" \
    '^prodsum: 0.1875 over 3 levels, by meet: 0.1875$'
expect "Windows host loading tarvolo.dll by name" "$(wine "$root/examples-windows/load_by_name.exe")" \
    '^cumsum: 0 3 3 5, by ordinal too: yes$'

# The Windows prefix named in each of the ways CMake users name one; each
# build must take the Windows package and run. The Linux package on the
# prefix path is passed over by its version file, and the host's /usr on it
# stays out of the search (find_package shows every location it tried).
found() { sed -n 's/^tarvolo_DIR:[A-Z]*=//p' "$root/$1/CMakeCache.txt"; }
# cross_way NAME [CMAKE-ARGUMENT]: without an argument, the prefixes come
# from CMAKE_PREFIX_PATH in the environment.
cross_way() {
    local how=${2:-"CMAKE_PREFIX_PATH=$CMAKE_PREFIX_PATH in the environment"}
    configure_cross_examples "$root/$1" ${2:+"$2"} --debug-find-pkg=tarvolo >"$root/$1.log" 2>&1 || {
        grep -A 12 'CMake Error' "$root/$1.log" >&2
        echo "FAIL: configuring the Windows examples with $how (found: $(found "$1"))" >&2
        exit 1
    }
    ! sed -n '/considered the following locations/,/The file was found/p' "$root/$1.log" |
        grep -E '^ +/usr/' | grep -v '/usr/x86_64-w64-mingw32/' || {
        echo "FAIL: $1 looked for tarvolo in the host's /usr" >&2
        exit 1
    }
    cmake --build "$root/$1" --target small_table_c -- --no-print-directory >/dev/null
    expect "Windows package found through $how" "$(found "$1"): $(wine "$root/$1/small_table_c.exe")" \
        "^$windows/lib/cmake/tarvolo: prodrecfunction: 0.1875\$"
}
expect "Windows package found through -DCMAKE_PREFIX_PATH=$windows" "$(found examples-windows)" \
    "^$windows/lib/cmake/tarvolo\$"
cross_way cross-prefixes "-DCMAKE_PREFIX_PATH=/usr;$linux;$windows"
cross_way cross-dir "-Dtarvolo_DIR=$windows/lib/cmake/tarvolo"
cross_way cross-root "-DCMAKE_FIND_ROOT_PATH=$windows"
CMAKE_PREFIX_PATH="$linux:$windows" cross_way cross-environment
# With only the Linux package in reach, a Windows build finds none.
if configure_cross_examples "$root/cross-linux" -DCMAKE_PREFIX_PATH="$linux" >"$root/cross-linux.log" 2>&1; then
    echo "FAIL: a Windows build took the Linux package in $(found cross-linux)" >&2
    exit 1
fi
expect "Windows build, only the Linux package in reach" \
    "$(grep -o "$linux/.*, version: .*" "$root/cross-linux.log")" '\(Linux\)$'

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
# And the guide, docs/guide.md, its examples (which the package layers run).
/usr/bin/python3 "$top/tests/check_guide.py"
