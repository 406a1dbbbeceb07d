// What the processor offers beyond the SSE2 baseline, asked at the moment it matters.
#ifndef TARVOLO_CPU_H
#define TARVOLO_CPU_H

#include <cpuid.h>

namespace tarvolo {

// Whether AVX instructions may run: the processor has them and the
// operating system saves their registers.  cpuid is slow, so callers ask
// only where the work ahead dwarfs it; nothing is remembered between calls.
inline bool cpu_has_avx()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((c & (osxsave | avx)) != (osxsave | avx))
        return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;  // the SSE and AVX register state
}

}

#endif
