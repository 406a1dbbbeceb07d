#!/bin/bash
# Installs what is missing, builds every configuration and runs every test layer.
#
# Layers: the native and the Windows (Wine) test suites, the native suite
# under ASan+UBSan and under TSan, valgrind memcheck of two of them, the installed
# package taken up from every host, the Python package's tests in
# build/venv, the R package (R CMD check and its tests), and the
# differential fuzzer for TARVOLO_FUZZ_SECONDS (default 60) seconds.
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
set -e
ensure_packages "${build_packages[@]}" "${test_packages[@]}"
for preset in linux windows asan tsan; do
    echo "== building $preset"
    build_preset "$preset"
done
set +e

passed=0 failed=0
layer() {
    local name=$1
    shift
    echo
    echo "== $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "== $name FAILED"
    fi
}

run_ctest() { ctest --test-dir "$top/build/$1" -j "$(nproc)" --output-on-failure; }

# One wineserver for the whole Windows layer, kept until it ends, so that
# the test programs that start side by side never meet one that is starting
# or shutting down.  Its services start first, apart from the tests, so that
# none holds a test's output open.
run_windows_tests() {
    local server=/usr/lib/wine/wineserver
    WINEPREFIX=$top/build/wineprefix "$server" -p
    "$top/cmake/wine-run.sh" wineboot </dev/null >/dev/null 2>&1
    run_ctest windows
    local status=$?
    WINEPREFIX=$top/build/wineprefix "$server" -k
    return $status
}

run_valgrind() {
    local program
    for program in tarvolo_tests prefix_sums_tests; do
        valgrind --quiet --error-exitcode=1 --leak-check=full \
            --show-leak-kinds=definite,indirect,possible \
            --errors-for-leak-kinds=definite,indirect,possible \
            "$top/build/linux/$program" --gtest_brief=1 || return 1
    done
}

# A crash, sanitizer report or difference from the model leaves its input
# in build/fuzz/ as crash-*; the corpus grows in build/fuzz/corpus.
run_fuzzer() {
    local dir=$top/build/fuzz
    mkdir -p "$dir/seeds" "$dir/corpus"
    "$top/build/asan/tarvolo_fuzz_seeds" "$dir/seeds" &&
        "$top/build/asan/tarvolo_fuzz" -max_total_time="${TARVOLO_FUZZ_SECONDS:-60}" \
            -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$dir/seeds" 2>&1 |
        grep -E '^(#|stat::|==|SUMMARY|artifact_prefix|Test unit)|library gives' | tail -n 12
}

layer "native tests" run_ctest linux
layer "Windows tests under Wine" run_windows_tests
layer "native tests under ASan and UBSan" run_ctest asan
layer "native tests under TSan" run_ctest tsan
layer "valgrind memcheck of the native tests" run_valgrind
layer "install, and the examples from every host" "$top/tests/hosts.sh"
layer "Python package" run_python_tests
layer "R package: R CMD check, and its tests against the installed package" check_r_package
layer "differential fuzzing for ${TARVOLO_FUZZ_SECONDS:-60} s" run_fuzzer

echo
echo "layers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
