// The convolution's inner loops on SSE2, or AVX and AVX-512 behind the processor's check, doing the operations of scalar code in its order.
#include "bounds/kernel.h"

#include <algorithm>

#include <immintrin.h>

// The module's own test of which vectors may run (the layer's sources sit
// beside the module's in every build: CMake's, the Python sdist's, the R
// package's).
#include "../../../src/cpu.h"

namespace tarvolo::detail::bounds {

Vectors widest_available()
{
    switch (widest_vectors()) {
    case tarvolo::Vectors::avx512f:
        return Vectors::avx512;
    case tarvolo::Vectors::avx:
        return Vectors::avx;
    default:
        return Vectors::sse2;
    }
}

namespace {

// The lanes' sums and largest bins folded into lane 0, lane by lane in
// order: the end of every scale_and_sum, whatever width ran its bins.
ChunkSum folded(Compensated (&lane)[lanes], const double (&most)[lanes], std::size_t tiny)
{
    double largest = most[0];
    for (std::size_t j = 1; j < lanes; ++j) {
        lane[0].merge(lane[j]);
        largest = std::max(largest, most[j]);
    }
    return {lane[0], largest, tiny};
}

// The running state of scale_and_sum's four lanes in one register: lane j
// in element j.
struct LanesAvx {
    __m256d s, e, most;
    std::size_t tiny;
};

// scale_and_sum's steps for the four bins x (one a lane, in order) that
// belong at `at`.
__attribute__((target("avx"))) inline void fold_avx(LanesAvx &l, __m256d x, double *at, __m256d by)
{
    // Four bits: a table, popcount being beyond AVX.
    static const unsigned char ones[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    l.tiny += ones[_mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_set1_pd(least_relative), _CMP_LT_OQ))];
    const __m256d v = _mm256_mul_pd(x, by);
    _mm256_storeu_pd(at, v);
    const __m256d sum = _mm256_add_pd(l.s, v), bb = _mm256_sub_pd(sum, l.s);
    l.e = _mm256_add_pd(l.e, _mm256_add_pd(_mm256_sub_pd(l.s, _mm256_sub_pd(sum, bb)), _mm256_sub_pd(v, bb)));
    l.s = sum;
    l.most = _mm256_max_pd(l.most, v);
}

// convolve_scale_and_sum on AVX from bin t on, the lanes' state so far in
// l: 32 bins a pass over the items while 32 remain, then 4; the last few
// on their own, into lane 0, as scale_and_sum does.
__attribute__((target("avx"))) ChunkSum convolve_scale_and_sum_avx_from(LanesAvx &l, std::size_t t, double *out,
                                                                        std::size_t len, const double *const *src,
                                                                        const double *w, std::size_t m, double scale)
{
    const __m256d by = _mm256_set1_pd(scale);
    for (; t + 32 <= len; t += 32) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (std::size_t i = 0; i < m; ++i) {
            const double *p = src[i] + t;
            const __m256d x = _mm256_set1_pd(w[i]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(p), x));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(p + 4), x));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(p + 8), x));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(p + 12), x));
            a4 = _mm256_add_pd(a4, _mm256_mul_pd(_mm256_loadu_pd(p + 16), x));
            a5 = _mm256_add_pd(a5, _mm256_mul_pd(_mm256_loadu_pd(p + 20), x));
            a6 = _mm256_add_pd(a6, _mm256_mul_pd(_mm256_loadu_pd(p + 24), x));
            a7 = _mm256_add_pd(a7, _mm256_mul_pd(_mm256_loadu_pd(p + 28), x));
        }
        fold_avx(l, a0, out + t, by);
        fold_avx(l, a1, out + t + 4, by);
        fold_avx(l, a2, out + t + 8, by);
        fold_avx(l, a3, out + t + 12, by);
        fold_avx(l, a4, out + t + 16, by);
        fold_avx(l, a5, out + t + 20, by);
        fold_avx(l, a6, out + t + 24, by);
        fold_avx(l, a7, out + t + 28, by);
    }
    for (; t + lanes <= len; t += lanes) {
        __m256d a = _mm256_setzero_pd();
        for (std::size_t i = 0; i < m; ++i)
            a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(src[i] + t), _mm256_set1_pd(w[i])));
        fold_avx(l, a, out + t, by);
    }
    Compensated lane[lanes];
    double most[lanes], sv[lanes], ev[lanes];
    _mm256_storeu_pd(sv, l.s);
    _mm256_storeu_pd(ev, l.e);
    _mm256_storeu_pd(most, l.most);
    for (std::size_t j = 0; j < lanes; ++j) {
        lane[j].s = sv[j];
        lane[j].e = ev[j];
    }
    std::size_t tiny = l.tiny;
    for (; t < len; ++t) {
        double a = 0;
        for (std::size_t i = 0; i < m; ++i)
            a = a + src[i][t] * w[i];
        tiny += a < least_relative;
        const double v = a * scale;
        out[t] = v;
        lane[0].add(v);
        most[0] = std::max(most[0], v);
    }
    return folded(lane, most, tiny);
}

// GCC 12's AVX-512 headers pass an undefined vector as the unused operand
// of the casts and extractions, which its own analysis then calls
// uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The same on AVX-512's eight lanes while 64 bins remain, each register's
// halves folded in order (bins t to t + 3, then t + 4 to t + 7: their
// lanes' next terms); the rest on AVX.
__attribute__((target("avx512f"))) ChunkSum convolve_scale_and_sum_avx512(double *out, std::size_t len,
                                                                          const double *const *src, const double *w,
                                                                          std::size_t m, double scale)
{
    const __m256d by = _mm256_set1_pd(scale);
    LanesAvx l{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), 0};
    std::size_t t = 0;
    for (; t + 64 <= len; t += 64) {
        __m512d a[8];
        for (__m512d &x : a)
            x = _mm512_setzero_pd();
        for (std::size_t i = 0; i < m; ++i) {
            const double *p = src[i] + t;
            const __m512d x = _mm512_set1_pd(w[i]);
            for (int j = 0; j < 8; ++j)
                a[j] = _mm512_add_pd(a[j], _mm512_mul_pd(_mm512_loadu_pd(p + 8 * j), x));
        }
        for (int j = 0; j < 8; ++j) {
            fold_avx(l, _mm512_castpd512_pd256(a[j]), out + t + 8 * j, by);
            fold_avx(l, _mm512_extractf64x4_pd(a[j], 1), out + t + 8 * j + 4, by);
        }
    }
    return convolve_scale_and_sum_avx_from(l, t, out, len, src, w, m, scale);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

__attribute__((target("avx"))) ChunkSum convolve_scale_and_sum_avx(double *out, std::size_t len,
                                                                   const double *const *src, const double *w,
                                                                   std::size_t m, double scale)
{
    LanesAvx l{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), 0};
    return convolve_scale_and_sum_avx_from(l, 0, out, len, src, w, m, scale);
}

// out[t] = sum_i src_i[t] w_i for t < len, the terms added from 0 in item
// order: SSE2's two lanes, eight bins a pass over the items, then one at a
// time.
void convolve(double *out, std::size_t len, const double *const *src, const double *w, std::size_t m)
{
    std::size_t t = 0;
#ifdef __SSE2__
    for (; t + 8 <= len; t += 8) {
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t i = 0; i < m; ++i) {
            const double *p = src[i] + t;
            const __m128d x = _mm_set1_pd(w[i]);
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(p), x));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(p + 2), x));
            a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(p + 4), x));
            a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(p + 6), x));
        }
        _mm_storeu_pd(out + t, a0);
        _mm_storeu_pd(out + t + 2, a1);
        _mm_storeu_pd(out + t + 4, a2);
        _mm_storeu_pd(out + t + 6, a3);
    }
#endif
    for (; t < len; ++t) {
        double a = 0;
        for (std::size_t i = 0; i < m; ++i)
            a = a + src[i][t] * w[i];
        out[t] = a;
    }
}

}

ChunkSum scale_and_sum(double *out, std::size_t len, double scale)
{
    Compensated lane[lanes];
    double most[lanes] = {};
    std::size_t tiny = 0;
    std::size_t t = 0;
#ifdef __SSE2__
    // Lanes 0, 1 and 2, 3 in two registers: the same operations.
    {
        const __m128d limit = _mm_set1_pd(least_relative), by = _mm_set1_pd(scale);
        __m128d s[2] = {_mm_setzero_pd(), _mm_setzero_pd()}, e[2] = {s[0], s[1]}, m[2] = {s[0], s[1]};
        for (; t + lanes <= len; t += lanes) {
            for (int h = 0; h < 2; ++h) {
                const __m128d x = _mm_loadu_pd(out + t + 2 * h);
                // Two bits: counted without popcount, which SSE2 lacks (a
                // call into the compiler's library, a tenth of a pass).
                const int below = _mm_movemask_pd(_mm_cmplt_pd(x, limit));
                tiny += static_cast<std::size_t>((below & 1) + (below >> 1));
                const __m128d v = _mm_mul_pd(x, by);
                _mm_storeu_pd(out + t + 2 * h, v);
                const __m128d sum = _mm_add_pd(s[h], v), bb = _mm_sub_pd(sum, s[h]);
                e[h] = _mm_add_pd(e[h], _mm_add_pd(_mm_sub_pd(s[h], _mm_sub_pd(sum, bb)), _mm_sub_pd(v, bb)));
                s[h] = sum;
                m[h] = _mm_max_pd(m[h], v);
            }
        }
        for (int h = 0; h < 2; ++h) {
            double sv[2], ev[2], mv[2];
            _mm_storeu_pd(sv, s[h]);
            _mm_storeu_pd(ev, e[h]);
            _mm_storeu_pd(mv, m[h]);
            for (int j = 0; j < 2; ++j) {
                lane[2 * h + j].s = sv[j];
                lane[2 * h + j].e = ev[j];
                most[2 * h + j] = mv[j];
            }
        }
    }
#endif
    for (; t + lanes <= len; t += lanes) {
        for (std::size_t j = 0; j < lanes; ++j) {
            tiny += out[t + j] < least_relative;
            const double v = out[t + j] * scale;
            out[t + j] = v;
            lane[j].add(v);
            most[j] = std::max(most[j], v);
        }
    }
    for (; t < len; ++t) {
        tiny += out[t] < least_relative;
        const double v = out[t] * scale;
        out[t] = v;
        lane[0].add(v);
        most[0] = std::max(most[0], v);
    }
    return folded(lane, most, tiny);
}

ChunkSum convolve_scale_and_sum(double *out, std::size_t len, const double *const *src, const double *w,
                                std::size_t m, double scale, Vectors vectors)
{
    if (vectors == Vectors::avx512)
        return convolve_scale_and_sum_avx512(out, len, src, w, m, scale);
    if (vectors == Vectors::avx)
        return convolve_scale_and_sum_avx(out, len, src, w, m, scale);
    convolve(out, len, src, w, m);
    return scale_and_sum(out, len, scale);
}

}
