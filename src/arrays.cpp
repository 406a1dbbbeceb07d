// Level offsets (prefix sums of int32 counts) and the array total.
#include "tarvolo.h"

#include <immintrin.h>

#include "cpu.h"
#include "prefix_sums.h"

namespace {

// Four running sums at a time: two shifted additions give the prefix sums
// within the four (lane additions wrap, as the scalar ones do), then the
// running total in every lane of `carry` is added and carried on.
inline __m128i next_four(const int32_t *in, __m128i &carry)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    carry = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
    return v;
}

// Scalar sums for i in [i, end): the head and tail around the wide loops.
inline int32_t scalar_sums(const int32_t *in, int32_t *sums, int32_t i,
                           int32_t end, uint32_t &running)
{
    for (; i < end; ++i) {
        running += static_cast<uint32_t>(in[i]);
        sums[i] = static_cast<int32_t>(running);
    }
    return i;
}

// Outputs this long are unlikely to be in the caches and are better
// streamed past them, which saves reading every line before writing it.
// 32-byte streaming stores keep pace with memcpy where 16-byte ones were
// measured far slower (docs/performance.md); they need AVX, which is asked
// of the processor on each such call.
constexpr int32_t stream_from = 1 << 20;

__attribute__((target("avx"))) int32_t streamed_sums(const int32_t *in, int32_t *sums,
                                                    int32_t i, int32_t count,
                                                    uint32_t &running)
{
    // Streaming stores need 32-byte aligned addresses; count is large
    // enough for the scalar start.
    const int32_t misaligned = static_cast<int32_t>((reinterpret_cast<uintptr_t>(sums + i) & 31) / 4);
    i = scalar_sums(in, sums, i, i + (misaligned ? 8 - misaligned : 0), running);
    __m128i carry = _mm_set1_epi32(static_cast<int32_t>(running));
    // Two cache lines of input per step, fetched well ahead: the streaming
    // stores leave the hardware prefetcher behind.  All of a step's loads
    // come before its stores, since a load issued after a streaming store
    // waits for it.
    const int32_t ahead = 1024;
    for (; i + 32 <= count; i += 32) {
        _mm_prefetch(reinterpret_cast<const char *>(in + i + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(in + i + ahead + 16), _MM_HINT_T0);
        __m128i v[8];
        for (int k = 0; k < 8; ++k)
            v[k] = next_four(in + i + 4 * k, carry);
        for (int k = 0; k < 8; k += 2)
            _mm256_stream_si256(reinterpret_cast<__m256i *>(sums + i + 4 * k),
                                _mm256_insertf128_si256(_mm256_castsi128_si256(v[k]), v[k + 1], 1));
    }
    _mm_sfence();
    running = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
    return i;
}

}

void tarvolo::prefix_sums(const int32_t *x, const int32_t *n, int32_t *out)
{
    out[0] = 0;
    const int32_t count = *n;
    if (count <= 0)
        return;
    const int32_t *__restrict in = x;
    int32_t *__restrict sums = out + 1;
    uint32_t running = 0;
    int32_t i = 0;
    if (count >= stream_from && tarvolo::cpu_has_avx()) {
        i = streamed_sums(in, sums, i, count, running);
    } else {
        __m128i carry = _mm_setzero_si128();
        for (; i + 4 <= count; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + i), next_four(in + i, carry));
        running = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
    }
    scalar_sums(in, sums, i, count, running);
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
