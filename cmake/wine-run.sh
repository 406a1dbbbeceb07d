#!/bin/sh
# Runs a Windows program under Wine with a private prefix under build/.
set -e
top=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
WINEPREFIX=${WINEPREFIX:-$top/build/wineprefix}
WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG
wine=/usr/lib/wine/wine64
# The first start creates the prefix, which takes a while; do it once,
# under a lock, so that parallel tests do not race to create it.
if [ ! -f "$WINEPREFIX/.ready" ]; then
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.ready" ]; then
            "$wine" wineboot -i >/dev/null 2>&1
            touch "$WINEPREFIX/.ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
