// What the processor offers beyond the SSE2 baseline, asked at the moment it matters.
#ifndef TARVOLO_CPU_H
#define TARVOLO_CPU_H

#include <cpuid.h>

namespace tarvolo {

// The register state that the operating system saves (XCR0), given cpuid
// leaf 1's ecx; 0 where it has not enabled XSAVE, since xgetbv would fault.
inline unsigned saved_register_state(unsigned leaf1_ecx)
{
    const unsigned osxsave = 1u << 27;
    if (!(leaf1_ecx & osxsave))
        return 0;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

const unsigned sse_avx_state = 0x06;   // XMM and the upper halves of YMM
const unsigned avx512_state = 0xE6;    // and the opmasks, ZMM's upper halves, ZMM16-31
const unsigned leaf1_ecx_avx = 1u << 28;
const unsigned leaf7_ebx_avx512f = 1u << 16;

// Whether AVX instructions may run: the processor has them and the
// operating system saves their registers.  cpuid is slow (several
// microseconds in a virtual machine, where it traps), so callers ask only
// where the work ahead dwarfs it; nothing is remembered between calls.
inline bool cpu_has_avx()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & leaf1_ecx_avx))
        return false;
    return (saved_register_state(c) & sse_avx_state) == sse_avx_state;
}

// The widest vectors whose instructions may run, in the same sense.
enum class Vectors { sse2, avx, avx512f };

inline Vectors widest_vectors()
{
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1)
        return Vectors::sse2;
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    const unsigned state = (c & leaf1_ecx_avx) ? saved_register_state(c) : 0;
    if ((state & sse_avx_state) != sse_avx_state)
        return Vectors::sse2;
    if (max_leaf < 7 || (state & avx512_state) != avx512_state)
        return Vectors::avx;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & leaf7_ebx_avx512f) ? Vectors::avx512f : Vectors::avx;
}

}

#endif
