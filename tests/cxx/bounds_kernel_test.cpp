// The certified bounds' convolution kernel: SSE2 and AVX give the bits of scalar code, bin by bin and in each chunk's compensated sum, largest bin and count of small bins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bounds/kernel.h"

namespace {

using tarvolo::detail::bounds::ChunkSum;
using tarvolo::detail::bounds::Compensated;
using tarvolo::detail::bounds::lanes;
using tarvolo::detail::bounds::least_relative;

uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The reference: what kernel.h says, one bin at a time.  Bin t's terms
// from 0 in item order, scaled; bin t summed in lane t mod 4 while a whole
// group of four holds it, the last few in lane 0; the lanes merged in
// order.
ChunkSum reference(std::vector<double> &out, const std::vector<const double *> &src, const std::vector<double> &w,
                   double scale)
{
    const std::size_t len = out.size(), grouped = len / lanes * lanes;
    Compensated lane[lanes];
    double most[lanes] = {};
    std::size_t tiny = 0;
    for (std::size_t t = 0; t < len; ++t) {
        double a = 0;
        for (std::size_t i = 0; i < src.size(); ++i)
            a = a + src[i][t] * w[i];
        tiny += a < least_relative;
        const double v = a * scale;
        out[t] = v;
        const std::size_t j = t < grouped ? t % lanes : 0;
        lane[j].add(v);
        most[j] = most[j] < v ? v : most[j];
    }
    for (std::size_t j = 1; j < lanes; ++j) {
        lane[0].merge(lane[j]);
        most[0] = most[0] < most[j] ? most[j] : most[0];
    }
    return {lane[0], most[0], tiny};
}

// Bins as a pass holds them: zeros, subnormals, values about the small
// bins' limit 2^-968, and ordinary and large ones up to 2^600.
double draw_bin(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> mantissa(1, 2);
    switch (rng() % 6) {
    case 0:
        return 0;
    case 1:
        return std::ldexp(mantissa(rng), -1074 + static_cast<int>(rng() % 60));  // subnormal
    case 2:
        return std::ldexp(mantissa(rng), -968 - 2 + static_cast<int>(rng() % 4));  // about the limit
    case 3:
        return least_relative;
    default:
        return std::ldexp(mantissa(rng), -1000 + static_cast<int>(rng() % 1600));
    }
}

// A level's weights, scaled to sum to at most 1/2: zeros and subnormals too.
double draw_weight(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> unit(0, 0.5);
    switch (rng() % 5) {
    case 0:
        return 0;
    case 1:
        return std::ldexp(unit(rng), -1030);
    default:
        return unit(rng);
    }
}

void expect_same(const ChunkSum &want, const std::vector<double> &want_out, const ChunkSum &got,
                 const std::vector<double> &got_out, const char *path, std::size_t len, std::size_t m)
{
    for (std::size_t t = 0; t < want_out.size(); ++t)
        ASSERT_EQ(bits(want_out[t]), bits(got_out[t])) << path << ": bin " << t << " of " << len << ", " << m << " items";
    EXPECT_EQ(bits(want.sum.s), bits(got.sum.s)) << path << ": " << len << " bins, " << m << " items";
    EXPECT_EQ(bits(want.sum.e), bits(got.sum.e)) << path << ": " << len << " bins, " << m << " items";
    EXPECT_EQ(bits(want.most), bits(got.most)) << path << ": " << len << " bins, " << m << " items";
    EXPECT_EQ(want.tiny, got.tiny) << path << ": " << len << " bins, " << m << " items";
}

TEST(BoundsKernel, EveryPathGivesTheBitsOfScalarCode)
{
    std::mt19937_64 rng(20270104);
    using tarvolo::detail::bounds::Vectors;
    const Vectors widest = tarvolo::detail::bounds::widest_available();
    std::vector<std::pair<Vectors, const char *>> paths = {{Vectors::sse2, "SSE2"}};
    if (widest >= Vectors::avx)
        paths.push_back({Vectors::avx, "AVX"});
    if (widest >= Vectors::avx512)
        paths.push_back({Vectors::avx512, "AVX-512"});
    // Every length through several of the widest blocks and their tails,
    // and a whole chunk.
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 200; ++len)
        lengths.push_back(len);
    for (std::size_t len : {1023u, 1029u, 16383u, 16384u})
        lengths.push_back(len);
    for (std::size_t len : lengths) {
        for (std::size_t m : {0u, 1u, 2u, 3u, 7u, 11u, 24u}) {
            if (len > 2000 && m > 11)
                continue;
            const std::size_t spread = 1 + rng() % 200;
            std::vector<double> old(len + spread);
            for (double &x : old)
                x = draw_bin(rng);
            std::vector<const double *> src;
            std::vector<double> w;
            for (std::size_t i = 0; i < m; ++i) {
                src.push_back(old.data() + rng() % spread);  // repeats and neighbours too
                w.push_back(draw_weight(rng));
            }
            const double scale = std::ldexp(1.0, static_cast<int>(rng() % 400));
            std::vector<double> want(len);
            const ChunkSum r = reference(want, src, w, scale);
            for (const auto &[vectors, name] : paths) {
                std::vector<double> got(len);
                const ChunkSum c = tarvolo::detail::bounds::convolve_scale_and_sum(got.data(), len, src.data(),
                                                                                  w.data(), m, scale, vectors);
                expect_same(r, want, c, got, name, len, m);
            }
        }
    }
}

}
