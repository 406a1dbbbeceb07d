# Shared set-up of build.sh, test.sh and bench.sh: packages and builds.
# Sourced, not run; expects $top to be the source tree.

# Debian packages that building both libraries needs.
build_packages=(cmake g++ make g++-mingw-w64-x86-64 wine64 googletest libbenchmark-dev)
# And those that the test layers add: sanitizers, the fuzzer, valgrind, and
# the hosts that the examples run in.
test_packages=(clang-14 libclang-rt-14-dev valgrind pkg-config python3 r-base-core)

# Installs whichever of the named packages is missing: with apt-get as
# root, otherwise by printing the command to run and stopping.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. As root, run:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Configures a preset once, then builds it (quick when nothing changed).
build_preset() {
    local preset=$1
    if [ ! -f "$top/build/$preset/CMakeCache.txt" ]; then
        cmake --preset "$preset" -S "$top" >/dev/null
    fi
    cmake --build "$top/build/$preset" -j "$(nproc)" -- --no-print-directory >/dev/null
}

# Configures the examples for Windows in DIR with the toolchain file and
# the further cmake arguments given, such as the prefix to find tarvolo in.
# Static C and C++ runtimes, so that the programs need no MinGW DLLs.
configure_cross_examples() {
    local dir=$1
    shift
    cmake -S "$top/examples" -B "$dir" --toolchain "$top/cmake/toolchain-x86_64-w64-mingw32.cmake" \
        -DCMAKE_EXE_LINKER_FLAGS=-static "$@"
}

# Installs both builds under ROOT/prefix-linux and ROOT/prefix-windows and
# builds the examples against each installed package, as a user would, in
# ROOT/examples-linux and ROOT/examples-windows.
build_examples() {
    local root=$1 platform
    for platform in linux windows; do
        cmake --install "$top/build/$platform" --prefix "$root/prefix-$platform" >/dev/null
    done
    local native=$root/examples-linux cross=$root/examples-windows
    if [ ! -f "$native/CMakeCache.txt" ]; then
        cmake -S "$top/examples" -B "$native" -DCMAKE_PREFIX_PATH="$root/prefix-linux" >/dev/null
    fi
    if [ ! -f "$cross/CMakeCache.txt" ]; then
        configure_cross_examples "$cross" -DCMAKE_PREFIX_PATH="$root/prefix-windows" >/dev/null
    fi
    cmake --build "$native" -- --no-print-directory >/dev/null
    cmake --build "$cross" -- --no-print-directory >/dev/null
}

# The Python package: Debian's interpreter and its numpy, pybind11 and
# setuptools build it; tqdm draws its progress bars, and the tests add
# pytest, hypothesis and Dask's distributed.
build_packages+=(python3-numpy python3-pybind11 python3-setuptools python3-wheel python3-venv
                 python3-pip python3-tqdm)
test_packages+=(python3-pytest python3-hypothesis python3-distributed)

# Makes the virtual environment build/venv from Debian's python3 (it sees
# the system's packages) and installs bindings/python into it with pip,
# from the source tree alone.
install_python_package() {
    local venv=$top/build/venv
    [ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
    "$venv/bin/pip" install --quiet --no-build-isolation --no-index "$top/bindings/python"
}
