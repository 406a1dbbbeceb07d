# Shared set-up of build.sh, test.sh and bench.sh: packages and builds.
# Sourced, not run; expects $top to be the source tree.

# Debian packages that building both libraries needs.
build_packages=(cmake g++ make g++-mingw-w64-x86-64 wine64 googletest libbenchmark-dev r-base-dev)
# And those that the test layers add: sanitizers, the fuzzer, valgrind, and
# the hosts that the examples run in.
test_packages=(clang-14 libclang-rt-14-dev valgrind pkg-config python3 r-base-core r-cran-testthat)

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
# pytest, hypothesis, Dask's distributed, scipy (whose frozen distributions
# pvalue_level takes) and mypy, which checks the types.
build_packages+=(python3-numpy python3-pybind11 python3-setuptools python3-wheel python3-venv
                 python3-pip python3-tqdm)
test_packages+=(python3-pytest python3-hypothesis python3-distributed python3-scipy python3-mypy)
# The guide's tail picture is drawn, and checked, with matplotlib.
test_packages+=(python3-matplotlib)
# And those that the benchmarks add (never the tests): matplotlib draws
# their pictures; R's PoissonBinomial and scipy are timed beside score
# tables' Poisson-binomial pmfs and binomial tails.
bench_packages=(python3-matplotlib python3-scipy r-base-core r-cran-poissonbinomial)

# Makes the virtual environment build/venv from Debian's python3 (it sees
# the system's packages) and installs bindings/python into it with pip,
# from the source tree alone.
install_python_package() {
    local venv=$top/build/venv
    [ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
    "$venv/bin/pip" install --quiet --no-build-isolation --no-index "$top/bindings/python"
}

# The Python package's sdist, as a user gets it: built from bindings/python,
# installed offline into a fresh virtual environment (Debian's python3, its
# packages visible), which must sum the README's table and name the
# package's author and licence.
check_python_sdist() {
    local dir output expected="from the venv: True
tarvolo.prodsum: 0.1875
Author: The tarvolo developers
License: MIT"
    dir=$(mktemp -d "$top/build/python-sdist.XXXXXX")
    (cd "$top/bindings/python" && /usr/bin/python3 setup.py -q sdist -d "$dir/dist") >"$dir/log" 2>&1 &&
        /usr/bin/python3 -m venv --system-site-packages "$dir/venv" &&
        "$dir/venv/bin/pip" install --no-build-isolation --no-index "$dir"/dist/tarvolo-*.tar.gz >>"$dir/log" 2>&1 || {
        cat "$dir/log" >&2
        echo "building or installing the Python sdist failed (in $dir)" >&2
        return 1
    }
    output=$(cd "$dir" &&
        "$dir/venv/bin/python" -c 'import sys, tarvolo; print("from the venv:", tarvolo.__file__.startswith(sys.prefix))' &&
        "$dir/venv/bin/python" "$top/examples/small_table_package.py" &&
        "$dir/venv/bin/pip" show tarvolo | grep -E '^(Author|License):')
    if [ "$output" != "$expected" ]; then
        echo "the Python package installed from its sdist (in $dir) gave:" >&2
        echo "$output" >&2
        return 1
    fi
    echo "ok: $(cd "$dir/dist" && echo tarvolo-*.tar.gz) installs offline into a fresh venv and sums the README's table"
    rm -rf "$dir"
}

# The Python package's test layer: installed into build/venv, against
# build/linux, its Dask cluster on loopback alone; and its sdist, on its
# own.  Arguments go to pytest (-m "not dask and not interrupt" for the
# quick tests).
run_python_tests() {
    install_python_package && check_python_sdist &&
        loopback_only "$top/build/venv/bin/python" -m pytest -q "$top/bindings/python/tests" "$@"
}

# The R package in bindings/r.  Its version, DESCRIPTION's, must be the
# library's, project(tarvolo VERSION ...) in CMakeLists.txt.
r_package_version() {
    local package library
    package=$(sed -n 's/^Version:[[:space:]]*//p' "$top/bindings/r/DESCRIPTION")
    library=$(sed -n 's/^project(tarvolo VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
    if [ -z "$package" ] || [ "$package" != "$library" ]; then
        echo "bindings/r/DESCRIPTION has version '$package' but the library '$library'" >&2
        return 1
    fi
    echo "$package"
}

# Stages the R package in build/r/tarvolo: a copy of bindings/r, and under
# its src/ the sources that sources.txt lists, the headers they include
# (include/tarvolo.h, the module's src/*.h and src/*.inc, cxx/include and
# cxx/src's headers) and sources.txt itself, each at its path in the
# source tree, so that the package is self-contained and its configure
# compiles every source with the flags that CMake gives it.
stage_r_package() {
    local stage=$1 path
    rm -rf "$stage"
    cp -pR "$top/bindings/r" "$stage"
    # What an in-place R CMD INSTALL leaves is not part of the package.
    rm -f "$stage"/src/Makevars "$stage"/src/*.o "$stage"/src/*.so
    mkdir -p "$stage/src/include"
    cp -p "$top/sources.txt" "$stage/src/"
    cp -p "$top/include/tarvolo.h" "$stage/src/include/"
    for path in $(awk '$1 == "module" || $1 == "layer" { print $2 }' "$top/sources.txt") \
        $(cd "$top" && ls src/*.h src/*.inc && find cxx/include cxx/src -name '*.h*' -type f); do
        mkdir -p "$stage/src/$(dirname "$path")"
        cp -p "$top/$path" "$stage/src/$path"
    done
}

# The files the R package is built from: bindings/r, sources.txt, and the
# sources and headers of the module and the layer (a few more than the
# package takes), one path a line.
r_package_inputs() {
    (cd "$top" && find bindings/r sources.txt include src cxx/include cxx/src -type f | LC_ALL=C sort)
}

# Builds the R package's source tarball build/r/tarvolo_VERSION.tar.gz from
# its staged copy and installs it into the R library folder build/r-lib;
# quick when none of the files it is built from has changed, come or gone
# since the last build (the stamp lists them).
build_r_package() {
    local version dir=$top/build/r
    version=$(r_package_version) || return 1
    local tarball=$dir/tarvolo_$version.tar.gz stamp=$dir/installed-$version
    mkdir -p "$dir" "$top/build/r-lib"
    if [ -f "$tarball" ] && [ -f "$stamp" ] && [ "$(r_package_inputs)" = "$(cat "$stamp")" ] &&
        [ -z "$(cd "$top" && find $(r_package_inputs) -newer "$stamp" -print -quit)" ]; then
        return 0
    fi
    # Stamped as of before the staging, so that a file changed meanwhile
    # is newer than the stamp.
    rm -f "$stamp"
    r_package_inputs >"$stamp.new"
    stage_r_package "$dir/tarvolo" || return 1
    (cd "$dir" && R CMD build --no-manual tarvolo >"$dir/build.log" 2>&1) || {
        cat "$dir/build.log" >&2
        return 1
    }
    MAKEFLAGS=-j$(nproc) R CMD INSTALL -l "$top/build/r-lib" "$tarball" >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2
        return 1
    }
    mv "$stamp.new" "$stamp"
}

# Runs a command in a network namespace of its own whose one interface is
# loopback, where the machine allows one (as root, or with user
# namespaces): servers that tests start can then be reached from nowhere
# else, whatever address their libraries bind.  R 4.2's parallel binds the
# socket its cluster's workers connect to on every interface.  Elsewhere
# the command runs as it is, with a note.
test_packages+=(iproute2 util-linux)
loopback_only() {
    local how
    for how in "unshare --net" "unshare --net --map-root-user"; do
        if $how true 2>/dev/null; then
            $how sh -c 'PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && exec "$@"' loopback_only "$@"
            return
        fi
    done
    echo "note: no network namespace here: servers that the tests start listen where their" \
        "libraries put them" >&2
    "$@"
}

# The R package's test layer: R CMD check --no-manual of the tarball,
# offline (an empty repository stands in for CRAN), which must end with
# "Status: OK"; then its tests against the installed package, with the
# module that CMake built for the .C comparisons, none skipped.
check_r_package() {
    build_r_package || return 1
    local version dir
    version=$(r_package_version) || return 1
    dir=$(mktemp -d "$top/build/r-check.XXXXXX")
    mkdir -p "$dir/repo/src/contrib"
    : >"$dir/repo/src/contrib/PACKAGES"
    echo "options(repos = c(none = 'file://$dir/repo'))" >"$dir/offline.Rprofile"
    local started=$SECONDS
    (cd "$dir" && loopback_only env R_PROFILE_USER="$dir/offline.Rprofile" MAKEFLAGS=-j"$(nproc)" \
        R CMD check --no-manual "$top/build/r/tarvolo_$version.tar.gz" >"$dir/check.log" 2>&1)
    if ! grep -qx 'Status: OK' "$dir/check.log"; then
        cat "$dir/check.log"
        tail -n 40 "$dir"/tarvolo.Rcheck/tests/*.Rout* 2>/dev/null
        echo "R CMD check did not end with Status: OK (log in $dir)" >&2
        return 1
    fi
    echo "R CMD check --no-manual: Status: OK in $((SECONDS - started)) s"
    rm -rf "$dir"
    run_r_tests "" && expect_r_example && expect_guide_r_examples
}

# Runs the named files of the R package's tests (test-meet.R, say, or
# meet), or all of them with none named, as check_r_package runs them.
r_test_file() {
    local names
    build_r_package || return 1
    names=$(printf '%s\n' "$@" | sed 's|.*/||; s/^test-//; s/\.[rR]$//' | paste -sd '|')
    run_r_tests "${names:+^($names)\$}"
}

# The R package's testthat tests whose file names (without "test-" and
# ".R") match the regular expression given ("" for all) against the
# installed package, with the module that CMake built for the .C
# comparisons, none skipped.
run_r_tests() {
    loopback_only env TARVOLO_MODULE="$top/build/linux/libtarvolo.so" R_LIBS="$top/build/r-lib" Rscript -e '
        args <- commandArgs(TRUE)
        results <- as.data.frame(testthat::test_dir(args[1], filter = if (nzchar(args[2])) args[2],
            package = "tarvolo", load_package = "installed", reporter = "check", stop_on_failure = TRUE))
        files <- length(unique(results$file))
        cat(sprintf("testthat against build/r-lib: %d expectations in %d file%s, %d tests skipped\n",
                    sum(results$nb), files, if (files == 1) "" else "s", sum(results$skipped)))
        if (nrow(results) == 0) stop("no test file matches")
        if (sum(results$skipped) > 0) stop("tests were skipped")' "$top/bindings/r/tests/testthat" "$1"
}

# The R example from the installed package: the three-level table's sum.
expect_r_example() {
    local output
    output=$(R_LIBS=$top/build/r-lib Rscript "$top/examples/table_from_items.R") || return 1
    if [ "$output" != "prodsum: 0.1875 over 3 levels, by meet: 0.1875" ]; then
        echo "examples/table_from_items.R printed: $output" >&2
        return 1
    fi
    echo "ok: examples/table_from_items.R: $output"
}

# The guide's R examples from the installed package: each must print what
# docs/guide.md shows after it (tests/check_guide.py --output gives that).
expect_guide_r_examples() {
    local example output shown
    for example in "$top"/examples/guide_*.R; do
        output=$(R_LIBS=$top/build/r-lib Rscript "$example") || return 1
        shown=$(/usr/bin/python3 "$top/tests/check_guide.py" --output "$example") || return 1
        if [ "$output" != "$shown" ]; then
            echo "examples/${example##*/} printed, where docs/guide.md shows otherwise:" >&2
            echo "$output" >&2
            return 1
        fi
        echo "ok: examples/${example##*/} prints what docs/guide.md shows"
    done
}
