# Shared set-up of build.sh and test.sh: packages, Wine prefix, both builds.
# Sourced, not run; expects $top to be the source tree.

# Debian packages each command needs, by the command or file that shows them.
declare -A needed_package=(
    [/usr/bin/cmake]=cmake
    [/usr/bin/g++]=g++
    [/usr/bin/make]=make
    [/usr/bin/x86_64-w64-mingw32-g++-posix]=g++-mingw-w64-x86-64
    [/usr/lib/wine/wine64]=wine64
    [/usr/src/googletest/CMakeLists.txt]=googletest
    [/usr/include/benchmark/benchmark.h]=libbenchmark-dev
)

ensure_packages() {
    local missing=() path
    for path in "${!needed_package[@]}"; do
        [ -e "$path" ] || missing+=("${needed_package[$path]}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local line="apt-get update && apt-get install -y ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. As root, run:" >&2
        echo "  $line" >&2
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

set_up() {
    ensure_packages
    build_preset linux
    build_preset windows
}
