// The convolution's inner loops on SSE2, or AVX behind the processor's check, doing the operations of scalar code in its order.
#include "bounds/kernel.h"

#include <algorithm>

#include <immintrin.h>

// The module's own test of whether AVX may run (the layer's sources sit
// beside the module's in every build: CMake's, the Python sdist's, the R
// package's).
#include "../../../src/cpu.h"

namespace tarvolo::detail::bounds {

bool avx_available() { return cpu_has_avx(); }

namespace {

// out[t] = sum_i src_i[t] w_i for t from `t` on, 16 at a time while 16
// remain, on AVX's four lanes: the same operations as one at a time.
// Returns where it stopped.
__attribute__((target("avx"))) std::size_t convolve_avx(double *out, std::size_t t, std::size_t len,
                                                        const double *const *src, const double *w, std::size_t m)
{
    for (; t + 16 <= len; t += 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t i = 0; i < m; ++i) {
            const double *p = src[i] + t;
            const __m256d x = _mm256_set1_pd(w[i]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(p), x));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(p + 4), x));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(p + 8), x));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(p + 12), x));
        }
        _mm256_storeu_pd(out + t, a0);
        _mm256_storeu_pd(out + t + 4, a1);
        _mm256_storeu_pd(out + t + 8, a2);
        _mm256_storeu_pd(out + t + 12, a3);
    }
    return t;
}

}

void convolve(double *out, std::size_t len, const double *const *src, const double *w, std::size_t m, bool avx)
{
    std::size_t t = avx ? convolve_avx(out, 0, len, src, w, m) : 0;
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
                tiny += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_pd(_mm_cmplt_pd(x, limit))));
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
    for (std::size_t j = 1; j < lanes; ++j) {
        lane[0].merge(lane[j]);
        most[0] = std::max(most[0], most[j]);
    }
    return {lane[0], most[0], tiny};
}

}
