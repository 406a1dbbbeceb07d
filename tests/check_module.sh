#!/bin/bash
# Reads a built module's tables: exactly the four exports, no start-up code,
# imports from the C runtime's heap and memory routines only, and no
# instruction that touches the floating-point control state.
set -euo pipefail
kind=$1 module=$2 objdump=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

# ldmxcsr/stmxcsr read or set MXCSR; the x87 ones its control word or state.
if "$objdump" -d "$module" | grep -Eiq '\s(ldmxcsr|stmxcsr|fldcw|fnstcw|fstcw|fldenv|fnstenv|fninit|fxrstor|xrstor|frstor)\s'; then
    fail "$module contains an instruction that reads or sets floating-point control state"
fi

if [ "$kind" = windows ]; then
    tables=$("$objdump" -p "$module")
    # The export table: base 1, names in ordinal order 1 cumsum .. 4 sum.
    exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[ \t]*\[/ {print $NF; next} on {on=0}' <<<"$tables" | tr '\n' ' ')
    [ "$exports" = "cumsum prodrecfunction recfun sum " ] || fail "exports are: $exports"
    base=$(sed -n 's/^Ordinal Base\s*//p' <<<"$tables")
    [ "$base" = 1 ] || fail "ordinal base is $base"
    ordinals=$(sed -n 's/^[[:space:]]*\[ *[0-9]*\] +base\[ *\([0-9]*\)\].*/\1/p' <<<"$tables" | tr '\n' ' ')
    [ "$ordinals" = "1 2 3 4 " ] || fail "export ordinals are: $ordinals"
    # The import table: one DLL, the C runtime, and only these routines.
    dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$tables" | tr '\n' ' ')
    [ "$dlls" = "msvcrt.dll " ] || fail "imports from: $dlls"
    imported=$(awk '/DLL Name:/ {on=1; next} on && /Member-Name/ {next} on && NF == 3 {print $3; next} on {on=0}' <<<"$tables" | sort | tr '\n' ' ')
    for f in $imported; do
        case $f in malloc | free | memset | memcpy | memmove) ;; *) fail "imports $f" ;; esac
    done
    grep -qw malloc <<<"$imported" && grep -qw free <<<"$imported" || fail "imports are: $imported"
    # No TLS directory (no per-thread callbacks) and no CRT start-up.
    tls=$(awk '/Thread Storage Directory/ {print $3, $4}' <<<"$tables")
    [ "$tls" = "0000000000000000 00000000" ] || fail "TLS directory present: $tls"
    "$objdump" -h "$module" | grep -Eq '\s\.(tls|CRT|ctors|dtors)' && fail "start-up sections present"
    echo "ok: exports $exports; imports $imported; no TLS directory"
else
    exports=$(nm -D --defined-only "$module" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
    [ "$exports" = "cumsum prodrecfunction recfun sum " ] || fail "exports are: $exports"
    others=$(nm -D --defined-only "$module" | awk '$2 != "T" && $2 != "A" {print $3}')
    [ -z "$others" ] || fail "also exported: $others"
    soname=$(readelf -d "$module" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [ "$soname" = libtarvolo.so.1 ] || fail "SONAME is '$soname'"
    needed=$(readelf -d "$module" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
    [ "$needed" = "libc.so.6 " ] || fail "needs: $needed"
    readelf -S "$module" | grep -Eq '\.(tbss|tdata)\s' && fail "TLS sections present"
    echo "ok: exports $exports; SONAME $soname; needs $needed"
fi
