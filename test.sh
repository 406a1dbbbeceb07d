#!/bin/bash
# Installs what is missing, builds both libraries and runs every test of both.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
set_up

status=0
for preset in linux windows; do
    echo "== tests of the $preset build"
    ctest --test-dir "$top/build/$preset" -j "$(nproc)" --output-on-failure || status=1
done
exit $status
