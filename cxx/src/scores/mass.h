// Dense levels' weights: the layer's numbers (Scaled) stored in frames of 2^512, so that a block of one frame sums as plain doubles with the same bits.
#ifndef TARVOLO_CXX_SCORES_MASS_H
#define TARVOLO_CXX_SCORES_MASS_H

#include <cstdint>

#include "layer/scaled.h"

namespace tarvolo::detail {

// A weight that is finite and not negative, m 2^(512 k): m = 0 (and k = 0),
// or m within a band about [2^-512, 2^512) (a dense level's own, from its
// weights: scores/dense.cpp), and in [2^-256, 2^256) when made or moved.  The
// value is a Scaled number's, held so that neighbouring points of a dense
// level mostly share k: their products by a level's weights of one frame
// (mantissas in [2^-256, 2^256)) lie in [2^-768, 2^768) and sums of r of
// them below r 2^768, inside binary64's normal range, so that each plain
// binary64 operation on the mantissas rounds once to nearest exactly as
// Scaled's times and plus round the same numbers (both are binary64's
// rounding with no bounds on the exponent), and the results, moved back
// into [2^-256, 2^256) by exact steps of 2^512 once they drift out of
// the band, are the same numbers.  The drift allowed, 256 bits or more
// either way, lets a run of points go many levels before any is moved.
// k, an int32, spans 2^+-(2^40): dense tables have fewer than 2^20 levels
// of weights within 2^+-1075 each, whose products stay far inside it.
struct Mass {
    double m;
    int32_t k;
};

namespace mass_detail {
constexpr double top = 0x1p256, bottom = 0x1p-256, up = 0x1p512, down = 0x1p-512;
// The band a point may drift within before it is moved: [down, up).
}

// A Scaled number that is finite and not negative, exactly.
inline Mass mass_of(const Scaled &a)
{
    if (a.m == 0)
        return {0, 0};
    // k = floor((e + 256) / 512), so that e - 512 k lies in [-256, 255].
    const int64_t k = (a.e + 256) >= 0 ? (a.e + 256) / 512 : -((-(a.e + 256) + 511) / 512);
    return {a.m * scaled_detail::power_of_two(a.e - 512 * k), static_cast<int32_t>(k)};
}

inline Scaled scaled_of(const Mass &a)
{
    return a.m == 0 ? scaled_zero : normalized(a.m, 512 * static_cast<int64_t>(a.k));
}

// m 2^(512 k) for m in [0, r 2^768) (a sum of r products of mantissas in
// range), moved into [2^-256, 2^256) by exact steps.
inline Mass settled(double m, int32_t k)
{
    if (m == 0)
        return {0, 0};
    while (m >= mass_detail::top) {
        m *= mass_detail::down;
        ++k;
    }
    while (m < mass_detail::bottom) {
        m *= mass_detail::up;
        --k;
    }
    return {m, k};
}

}

#endif
