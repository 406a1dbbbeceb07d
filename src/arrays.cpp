// Level offsets (prefix sums of int32 counts) and the array total.
#include "tarvolo.h"

#include <immintrin.h>

#include "cpu.h"
#include "prefix_sums.h"

namespace {

using tarvolo::Vectors;

// Scalar sums for i in [i, end): the head and tail around the wide loops.
inline int32_t scalar_sums(const int32_t *in, int32_t *sums, int32_t i,
                           int32_t end, uint32_t &running)
{
    uint32_t sum = running;  // in a register: sums might alias running
    for (; i < end; ++i) {
        sum += static_cast<uint32_t>(in[i]);
        sums[i] = static_cast<int32_t>(sum);
    }
    running = sum;
    return i;
}

// The prefix sums of four entries within their register: two shifted
// additions.  Lane additions wrap, as the scalar ones do, and wrapping
// addition is associative, so every grouping gives the sequential sums.
inline __m128i scan_four(__m128i v)
{
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}

inline __m128i last_lane(__m128i v)
{
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
}

// Sixteen running sums in four registers.  The only link from one step to
// the next is `carry`, the running total in every lane, and it costs one
// addition a step: the four scans, and the partial totals that place each
// after the ones before it, depend on this step's entries alone, so
// successive steps overlap.  Carrying the total from register to register
// (an addition and a shuffle per four entries, one after the other) held
// the loop to half memcpy's pace on Zen 5, where the shuffle alone takes
// two cycles.
struct Sixteen {
    __m128i q[4];
};

inline Sixteen next_sixteen(const int32_t *in, __m128i &carry)
{
    Sixteen s;
    for (int k = 0; k < 4; ++k)
        s.q[k] = scan_four(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * k)));
    const __m128i before_1 = last_lane(s.q[0]);
    const __m128i before_2 = _mm_add_epi32(before_1, last_lane(s.q[1]));
    const __m128i before_3 = _mm_add_epi32(before_2, last_lane(s.q[2]));
    const __m128i total = _mm_add_epi32(before_3, last_lane(s.q[3]));
    s.q[0] = _mm_add_epi32(s.q[0], carry);
    s.q[1] = _mm_add_epi32(s.q[1], _mm_add_epi32(carry, before_1));
    s.q[2] = _mm_add_epi32(s.q[2], _mm_add_epi32(carry, before_2));
    s.q[3] = _mm_add_epi32(s.q[3], _mm_add_epi32(carry, before_3));
    carry = _mm_add_epi32(carry, total);
    return s;
}

// Sums for i in [i, count) sixteen at a time, through the caches.
inline int32_t sse2_sums(const int32_t *in, int32_t *sums, int32_t i,
                         int32_t count, uint32_t &running)
{
    __m128i carry = _mm_set1_epi32(static_cast<int32_t>(running));
    for (; count - i >= 16; i += 16) {
        const Sixteen s = next_sixteen(in + i, carry);
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + i + 4 * k), s.q[k]);
    }
    running = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
    return i;
}

// The entries before sums + i is aligned to `bytes`, or all of them where
// there are fewer: the scalar start of the streaming loops, whose stores
// need aligned addresses.
inline int32_t to_alignment(const int32_t *sums, int32_t i, int32_t count, unsigned bytes)
{
    const unsigned past = static_cast<unsigned>(reinterpret_cast<uintptr_t>(sums + i) & (bytes - 1));
    const int32_t head = past ? static_cast<int32_t>((bytes - past) / 4) : 0;
    return count - i < head ? count : i + head;
}

// Outputs this long are unlikely to be in the caches and are better
// streamed past them, which saves reading every line before writing it.
// Streaming needs the processor to be asked which registers it has:
// cpuid traps in a virtual machine, 13 to 16 us measured, about a tenth of
// the shortest such call, and streaming in AVX-512 lines still took about
// two thirds of sse2_sums' time on 2^20 - 1 entries in the caches.
constexpr int32_t stream_from = 1 << 20;

// Streaming stores of 32 bytes, two lines a step, with SSE2's sums: the
// processors without AVX-512.  16-byte streaming stores were measured far
// slower than memcpy on an earlier machine (docs/performance.md).  All of
// a step's loads come before its stores, since a load issued after a
// streaming store waits for it.  Prefetching the input ahead made this
// loop slower on Zen 5 (1.00 of memcpy's time against 0.91 without).
__attribute__((target("avx"))) int32_t avx_streamed_sums(const int32_t *in, int32_t *sums,
                                                        int32_t i, int32_t count,
                                                        uint32_t &running)
{
    i = scalar_sums(in, sums, i, to_alignment(sums, i, count, 32), running);
    __m128i carry = _mm_set1_epi32(static_cast<int32_t>(running));
    for (; count - i >= 32; i += 32) {
        const Sixteen lo = next_sixteen(in + i, carry);
        const Sixteen hi = next_sixteen(in + i + 16, carry);
        const __m128i q[8] = {lo.q[0], lo.q[1], lo.q[2], lo.q[3], hi.q[0], hi.q[1], hi.q[2], hi.q[3]};
        for (int k = 0; k < 8; k += 2)
            _mm256_stream_si256(reinterpret_cast<__m256i *>(sums + i + 4 * k),
                                _mm256_insertf128_si256(_mm256_castsi128_si256(q[k]), q[k + 1], 1));
    }
    _mm_sfence();
    running = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
    return i;
}

// AVX-512's lane moves, written with the mask of every lane: GCC 12's
// unmasked forms warn of an uninitialised value in its own header.
const __mmask16 all_lanes = 0xFFFF;

// The lanes of v moved up by `lanes`, zeros shifted in (valignd).
template <int lanes>
__attribute__((target("avx512f"))) inline __m512i shifted_up(__m512i v)
{
    return _mm512_maskz_alignr_epi32(all_lanes, v, _mm512_setzero_si512(), 16 - lanes);
}

// Every lane holds v's last.
__attribute__((target("avx512f"))) inline __m512i last_lane(__m512i v)
{
    return _mm512_maskz_permutexvar_epi32(all_lanes, _mm512_set1_epi32(15), v);
}

// The prefix sums of sixteen entries within their register: four shifted
// additions, by 1, 2, 4 and 8 lanes.
__attribute__((target("avx512f"))) inline __m512i scan_sixteen(__m512i v)
{
    v = _mm512_add_epi32(v, shifted_up<1>(v));
    v = _mm512_add_epi32(v, shifted_up<2>(v));
    v = _mm512_add_epi32(v, shifted_up<4>(v));
    return _mm512_add_epi32(v, shifted_up<8>(v));
}

// Streaming stores of whole 64-byte lines, two a step, each line's sums in
// one register; the carry is linked from step to step by one addition, as
// in next_sixteen.
__attribute__((target("avx512f"))) int32_t avx512_streamed_sums(const int32_t *in, int32_t *sums,
                                                               int32_t i, int32_t count,
                                                               uint32_t &running)
{
    i = scalar_sums(in, sums, i, to_alignment(sums, i, count, 64), running);
    __m512i carry = _mm512_set1_epi32(static_cast<int32_t>(running));
    for (; count - i >= 32; i += 32) {
        __m512i lo = scan_sixteen(_mm512_loadu_si512(in + i));
        __m512i hi = scan_sixteen(_mm512_loadu_si512(in + i + 16));
        const __m512i before_hi = last_lane(lo);
        const __m512i total = _mm512_add_epi32(before_hi, last_lane(hi));
        lo = _mm512_add_epi32(lo, carry);
        hi = _mm512_add_epi32(hi, _mm512_add_epi32(carry, before_hi));
        carry = _mm512_add_epi32(carry, total);
        _mm512_stream_si512(reinterpret_cast<__m512i *>(sums + i), lo);
        _mm512_stream_si512(reinterpret_cast<__m512i *>(sums + i + 16), hi);
    }
    _mm_sfence();
    running = static_cast<uint32_t>(_mm512_cvtsi512_si32(carry));
    return i;
}

}

void tarvolo::running_sums(Vectors width, const int32_t *x, int32_t count, int32_t *sums)
{
    if (count <= 0)
        return;
    const int32_t *__restrict in = x;
    int32_t *__restrict out = sums;
    uint32_t running = 0;
    int32_t i = 0;
    if (width == Vectors::avx512f)
        i = avx512_streamed_sums(in, out, i, count, running);
    else if (width == Vectors::avx)
        i = avx_streamed_sums(in, out, i, count, running);
    i = sse2_sums(in, out, i, count, running);
    scalar_sums(in, out, i, count, running);
}

void tarvolo::prefix_sums(const int32_t *x, const int32_t *n, int32_t *out)
{
    out[0] = 0;
    const int32_t count = *n;
    if (count <= 0)
        return;
    running_sums(count >= stream_from ? widest_vectors() : Vectors::sse2, x, count, out + 1);
}

extern "C" void cumsum(const int32_t *x, const int32_t *n, int32_t *out)
{
    tarvolo::prefix_sums(x, n, out);
}

extern "C" void sum(const double *x, int32_t n, double *out)
{
    *out = 0.0;
    if (n <= 0)
        return;
    // One chain of binary64 additions from +0.0, so an array of -0.0
    // entries totals +0.0 in round-to-nearest, as an empty one does.
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i)
        total = total + x[i];
    *out = total;
}
