# Shared set-up of build.sh, test.sh and bench.sh: packages and builds.
# Sourced, not run; expects $top to be the source tree.

# Debian packages that building both libraries needs.
build_packages=(cmake g++ make g++-mingw-w64-x86-64 wine64 googletest libbenchmark-dev)
# And those that the test layers add: sanitizers, the fuzzer, valgrind.
test_packages=(clang-14 libclang-rt-14-dev valgrind)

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
