// Numbers with an exponent of their own against exact rationals: each operation rounded once, in the direction asked, on hostile values.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "exact.h"
#include "layer/scaled.h"
#include "random_tables.h"

namespace {

using tarvolo::detail::Down;
using tarvolo::detail::DoubleRange;
using tarvolo::detail::Nearest;
using tarvolo::detail::Scaled;
using tarvolo::detail::Up;
using tarvolo::detail::scaled;
using tarvolo::detail::scaled_special_exponent;
using tarvolo::detail::scaled_zero_exponent;
namespace sd = tarvolo::detail;

// Exact numbers of up to `factors` doubles: a mantissa and its exponent in
// steps of at most 2^1000, for drawn exponents within +-1200, so that a
// product's exact value takes at most 8.
constexpr int factors = 8;
constexpr int64_t most_exponent = 1200;

std::string text(const Scaled &a)
{
    std::ostringstream out;
    out.precision(17);
    out << a.m << " 2^" << a.e;
    return out.str();
}

// The factors whose product is a, a finite number.
void push_factors(const Scaled &a, std::vector<double> &xs)
{
    if (a.m == 0) {
        xs.push_back(a.m);
        return;
    }
    xs.push_back(a.m);
    int64_t e = a.e;
    while (e > 1000 || e < -1000) {
        xs.push_back(e > 0 ? 0x1p1000 : 0x1p-1000);
        e += e > 0 ? -1000 : 1000;
    }
    xs.push_back(std::ldexp(1.0, static_cast<int>(e)));
}

Exact exact(const Scaled &a)
{
    std::vector<double> xs;
    push_factors(a, xs);
    return Exact::product(factors, xs);
}

Exact exact_product(const Scaled &a, const Scaled &b)
{
    std::vector<double> xs;
    push_factors(a, xs);
    push_factors(b, xs);
    return Exact::product(factors, xs);
}

// -1, 0 or 1 as x is negative, 0 or positive.
int sign(const Exact &x)
{
    const Exact zero(factors), size = x.magnitude();
    if (size.at_most_times_two_to(zero, 0))
        return 0;
    return (x + size).at_most_times_two_to(zero, 0) ? -1 : 1;
}

int compare(const Exact &a, const Exact &b) { return sign(a - b); }

// The neighbours of a finite number not 0, one step of its mantissa away.
Scaled below(const Scaled &a) { return sd::normalized(std::nextafter(a.m, -INFINITY), a.e); }
Scaled above(const Scaled &a) { return sd::normalized(std::nextafter(a.m, INFINITY), a.e); }

bool canonical(const Scaled &a)
{
    if (a.m == 0)
        return a.e == scaled_zero_exponent;
    if (!std::isfinite(a.m))
        return a.e == scaled_special_exponent;
    return std::fabs(a.m) >= 1 && std::fabs(a.m) < 2;
}

bool same(const Scaled &a, const Scaled &b)
{
    return (a.m == b.m && std::signbit(a.m) == std::signbit(b.m) && a.e == b.e) ||
           (std::isnan(a.m) && std::isnan(b.m));
}

// Whether r, in direction R, is the rounding of the exact x: the neighbour
// on R's side (or x itself), and to nearest the closer of the two, ties
// to an even mantissa.
template <class R>
::testing::AssertionResult rounds(const Scaled &r, const Exact &x, const Scaled &down, const Scaled &up)
{
    if (!canonical(r))
        return ::testing::AssertionFailure() << text(r) << " is not normalised";
    if (r.m == 0) {
        if (sign(x) != 0)
            return ::testing::AssertionFailure() << "0 for a number not 0";
        return ::testing::AssertionSuccess();
    }
    const Exact er = exact(r);
    const int c = compare(er, x);
    if (R::direction > 0 && (c < 0 || (c > 0 && compare(exact(below(r)), x) >= 0)))
        return ::testing::AssertionFailure() << text(r) << " is not the least number at or above";
    if (R::direction < 0 && (c > 0 || (c < 0 && compare(exact(above(r)), x) <= 0)))
        return ::testing::AssertionFailure() << text(r) << " is not the greatest number at or below";
    if (R::direction == 0) {
        if (!same(r, down) && !same(r, up))
            return ::testing::AssertionFailure() << text(r) << " is neither neighbour";
        const Scaled &other = same(r, down) ? up : down;
        if (!same(down, up)) {
            const Exact mine = (er - x).magnitude(), theirs = (exact(other) - x).magnitude();
            const int closer = compare(mine, theirs);
            uint64_t bits;
            std::memcpy(&bits, &r.m, sizeof bits);
            if (closer > 0 || (closer == 0 && (bits & 1) != 0))
                return ::testing::AssertionFailure() << text(r) << " is not the nearest";
        }
    }
    return ::testing::AssertionSuccess();
}

// Hostile numbers: mantissas at the edges of [1, 2) and random ones, both
// signs, exponents at binary64's edges and beyond them; doubles read in,
// subnormals and extremes among them; zeros of both signs.
Scaled hostile(Draw &d)
{
    static const double edges[] = {1.0, 1 + 0x1p-52, 2 - 0x1p-52, 1.5, 1 + 0x1p-26, 2 - 0x1p-26};
    static const int64_t exponents[] = {0, 1, -1, 52, -53, 1023, 1024, -1022, -1023, -1074, -1075, -1080,
                                        -1082, -1083, 60, -60, 61, -61};
    static const double doubles[] = {DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 3 * DBL_TRUE_MIN, DBL_MIN - DBL_TRUE_MIN,
                                     0x1p-1060, 1.0, 0.1, 1e300, 1e-300};
    const bool negative = d.chance(40);
    Scaled a;
    switch (d.below(8)) {
    case 0:
        return scaled(negative ? -0.0 : 0.0);
    case 1:
        a = scaled(doubles[d.below(sizeof doubles / sizeof doubles[0])]);
        break;
    case 2:
    case 3:
        a = {edges[d.below(sizeof edges / sizeof edges[0])], 0};
        break;
    default:
        a = {1 + d.unit(), 0};
        if (d.chance(30))  // few bits set, so that sums are often exact
            a.m = 1 + std::ldexp(static_cast<double>(d.below(16)), -4 - static_cast<int>(d.below(49)));
        break;
    }
    a.e += d.chance(50) ? exponents[d.below(sizeof exponents / sizeof exponents[0])]
                        : static_cast<int64_t>(d.below(2 * 1100 + 1)) - 1100;
    if (a.e > most_exponent || a.e < -most_exponent)
        a.e = 0;
    return negative ? sd::negated(a) : a;
}

constexpr int rounds_per_test = 20000;

TEST(Scaled, DoublesReadExactlyAndBackTheSame)
{
    const double cases[] = {0.0, -0.0, DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MIN, DBL_MIN - DBL_TRUE_MIN, DBL_MAX,
                            -DBL_MAX, 1.0, -1.5, 0x1p-1060, INFINITY, -INFINITY};
    for (double v : cases) {
        const Scaled a = scaled(v);
        EXPECT_TRUE(canonical(a)) << v;
        EXPECT_EQ(sd::to_double(a), v);
        EXPECT_EQ(std::signbit(sd::to_double(a)), std::signbit(v)) << v;
        if (std::isfinite(v)) {
            EXPECT_EQ(compare(exact(a), Exact::of(factors, v)), 0) << v;
        }
    }
    EXPECT_TRUE(std::isnan(sd::to_double(scaled(NAN))));
    EXPECT_EQ(scaled(DBL_TRUE_MIN).e, -1074);
    EXPECT_EQ(scaled(DBL_MAX).e, 1023);
}

TEST(Scaled, ProductsRoundOnceInTheDirectionAsked)
{
    Draw d(71);
    for (int k = 0; k < rounds_per_test; ++k) {
        const Scaled a = hostile(d), b = hostile(d);
        const Exact x = exact_product(a, b);
        const Scaled down = sd::times<Down>(a, b), up = sd::times<Up>(a, b), near = sd::times<Nearest>(a, b);
        ASSERT_TRUE(rounds<Down>(down, x, down, up)) << text(a) << " times " << text(b);
        ASSERT_TRUE(rounds<Up>(up, x, down, up)) << text(a) << " times " << text(b);
        ASSERT_TRUE(rounds<Nearest>(near, x, down, up)) << text(a) << " times " << text(b);
        if (near.m == 0) {
            ASSERT_EQ(std::signbit(near.m), std::signbit(a.m) != std::signbit(b.m));
        }
    }
}

TEST(Scaled, QuotientsRoundOnceInTheDirectionAsked)
{
    Draw d(72);
    for (int k = 0; k < rounds_per_test; ++k) {
        const Scaled a = hostile(d), b = hostile(d);
        if (b.m == 0)
            continue;
        const Scaled down = sd::divided<Down>(a, b), up = sd::divided<Up>(a, b), near = sd::divided<Nearest>(a, b);
        // r against a / b, as r b against a with the order turned where b
        // is negative.
        for (const Scaled *r : {&down, &up, &near}) {
            ASSERT_TRUE(canonical(*r)) << text(*r);
            if (r->m == 0) {
                ASSERT_EQ(a.m, 0);
                continue;
            }
            const int flip = b.m < 0 ? -1 : 1;
            const int c = flip * compare(exact_product(*r, b), exact(a));
            const int c_below = flip * compare(exact_product(below(*r), b), exact(a));
            const int c_above = flip * compare(exact_product(above(*r), b), exact(a));
            if (r == &down) {
                ASSERT_TRUE(c <= 0 && c_above > 0) << text(a) << " / " << text(b);
            } else if (r == &up) {
                ASSERT_TRUE(c >= 0 && c_below < 0) << text(a) << " / " << text(b);
            } else {
                ASSERT_TRUE(same(near, down) || same(near, up)) << text(a) << " / " << text(b);
            }
        }
    }
}

TEST(Scaled, SumsLineUpExactlyAndRoundOnce)
{
    Draw d(73);
    for (int k = 0; k < rounds_per_test; ++k) {
        Scaled a = hostile(d), b = hostile(d);
        // Exponents a little apart, around the gap where the smaller
        // drops below the larger's last bit, and far apart.
        if (d.chance(50) && a.m != 0 && b.m != 0)
            b.e = a.e - static_cast<int64_t>(d.below(d.chance(80) ? 70 : 1000));
        if (d.chance(10) && a.m != 0)
            b = sd::negated(a);  // cancels to 0 exactly
        const Exact x = exact(a) + exact(b);
        const Scaled down = sd::plus<Down>(a, b), up = sd::plus<Up>(a, b), near = sd::plus<Nearest>(a, b);
        ASSERT_TRUE(rounds<Down>(down, x, down, up)) << text(a) << " plus " << text(b);
        ASSERT_TRUE(rounds<Up>(up, x, down, up)) << text(a) << " plus " << text(b);
        ASSERT_TRUE(rounds<Nearest>(near, x, down, up)) << text(a) << " plus " << text(b);
        ASSERT_TRUE(same(near, sd::plus<Nearest>(b, a))) << "not commutative";
        if (near.m == 0 && a.m != 0) {
            ASSERT_FALSE(std::signbit(near.m)) << "x + -x is +0";
        }
    }
}

// Differences of numbers not negative held at 0: plus's rounding where
// the exact difference is above 0, +0 where it is not.
TEST(Scaled, DifferencesRoundOnceAndStopAtZero)
{
    Draw d(78);
    for (int k = 0; k < rounds_per_test; ++k) {
        Scaled a = hostile(d), b = hostile(d);
        a.m = std::fabs(a.m);
        b.m = std::fabs(b.m);
        // Close, equal, and lined up around the gap where b drops below
        // a's last bit.
        if (d.chance(60) && a.m != 0 && b.m != 0)
            b.e = a.e - static_cast<int64_t>(d.below(70)) + 2;
        if (d.chance(10))
            b = a;
        const Exact x = exact(a) - exact(b);
        const Scaled down = sd::minus_at_least_zero<Down>(a, b), up = sd::minus_at_least_zero<Up>(a, b),
                     near = sd::minus_at_least_zero<Nearest>(a, b);
        if (sign(x) <= 0) {
            for (const Scaled &r : {down, up, near})
                ASSERT_TRUE(same(r, sd::scaled_zero)) << text(a) << " minus " << text(b) << ": " << text(r);
            continue;
        }
        ASSERT_TRUE(rounds<Down>(down, x, down, up)) << text(a) << " minus " << text(b);
        ASSERT_TRUE(rounds<Up>(up, x, down, up)) << text(a) << " minus " << text(b);
        ASSERT_TRUE(rounds<Nearest>(near, x, down, up)) << text(a) << " minus " << text(b);
    }
}

// Sums of two doubles, subnormals and extremes among them, rounded once
// in the direction asked: the same as Scaled's sum of the two read in.
TEST(Scaled, SumsOfDoublesRoundOnce)
{
    Draw d(79);
    for (int k = 0; k < rounds_per_test; ++k) {
        const double a = d.wild(), b = d.chance(20) ? -a : d.chance(30) ? std::ldexp(d.wild(), -60) : d.wild();
        const double s = a + b;
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(s) || std::fabs(s) > 0x1p1022)
            continue;
        const double down = sd::rounded_sum<Down>(a, b), up = sd::rounded_sum<Up>(a, b),
                     near = sd::rounded_sum<Nearest>(a, b);
        ASSERT_EQ(near, s);
        const Exact x = Exact::of(factors, a) + Exact::of(factors, b);
        ASSERT_LE(compare(Exact::of(factors, down), x), 0) << a << " + " << b;
        ASSERT_GE(compare(Exact::of(factors, up), x), 0) << a << " + " << b;
        ASSERT_GT(compare(Exact::of(factors, std::nextafter(down, INFINITY)), x), 0) << a << " + " << b;
        ASSERT_LT(compare(Exact::of(factors, std::nextafter(up, -INFINITY)), x), 0) << a << " + " << b;
    }
}

// x^n against the exact power: Up at or above it and within (1 +
// 2^-52)^(n-1), Down at or below and within (1 - 2^-52)^(n-1), to nearest
// within (1 - 2^-53)^(n-1) below and (1 + 2^-52)^(n-1) above (1 + 2^-53
// is not a double); exact on powers of two, however large n.
TEST(Scaled, PowersWithinTheirStatedError)
{
    constexpr int most_n = 12, power_factors = 3 * most_n + 4;
    const auto product = [&](const std::vector<double> &xs) { return Exact::product(power_factors, xs); };
    const auto factors_of = [](const Scaled &a) {
        std::vector<double> xs;
        push_factors(a, xs);
        return xs;
    };
    Draw d(80);
    for (int k = 0; k < rounds_per_test / 10; ++k) {
        Scaled x = hostile(d);
        x.m = std::fabs(x.m);
        x.e = static_cast<int64_t>(d.below(81)) - 40;
        if (x.m == 0 || !std::isfinite(x.m))
            continue;
        const uint64_t n = d.below(most_n + 1);
        std::vector<double> exact_power;
        for (uint64_t i = 0; i < n; ++i)
            for (double f : factors_of(x))
                exact_power.push_back(f);
        const Exact p = product(exact_power);
        const auto within = [&](double per_step) {
            std::vector<double> xs = exact_power;
            for (uint64_t i = 1; i < n; ++i)
                xs.push_back(per_step);
            return product(xs);
        };
        const Exact down = product(factors_of(sd::power<Down>(x, n))), up = product(factors_of(sd::power<Up>(x, n))),
                    near = product(factors_of(sd::power<Nearest>(x, n)));
        ASSERT_LE(compare(down, p), 0) << text(x) << " ^ " << n;
        ASSERT_GE(compare(up, p), 0) << text(x) << " ^ " << n;
        ASSERT_GE(compare(down, within(1 - 0x1p-52)), 0) << text(x) << " ^ " << n;
        ASSERT_LE(compare(up, within(1 + 0x1p-52)), 0) << text(x) << " ^ " << n;
        ASSERT_GE(compare(near, within(1 - 0x1p-53)), 0) << text(x) << " ^ " << n;
        ASSERT_LE(compare(near, within(1 + 0x1p-52)), 0) << text(x) << " ^ " << n;
    }
    EXPECT_TRUE(same(sd::power<Up>(Scaled{1.0, -3}, 1000000), Scaled{1.0, -3000000}));
    EXPECT_TRUE(same(sd::power<Down>(Scaled{1.0, 7}, uint64_t{1} << 50), Scaled{1.0, int64_t{7} << 50}));
    EXPECT_TRUE(same(sd::power<Down>(scaled(0.0), 5), sd::scaled_zero));
    EXPECT_TRUE(same(sd::power<Up>(scaled(0.0), 0), sd::scaled_one));
    EXPECT_TRUE(same(sd::power<Up>(scaled(0.3), 0), sd::scaled_one));
}

TEST(Scaled, ComparesExactly)
{
    Draw d(74);
    for (int k = 0; k < rounds_per_test; ++k) {
        const Scaled a = hostile(d), b = d.chance(10) ? a : hostile(d);
        const int c = compare(exact(a), exact(b));
        ASSERT_EQ(sd::less(a, b), c < 0) << text(a) << " < " << text(b);
        if (a.m >= 0 && b.m >= 0) {
            ASSERT_EQ(sd::at_least(a, b), c >= 0) << text(a) << " >= " << text(b);
        }
    }
    EXPECT_FALSE(sd::less(scaled(-0.0), scaled(0.0)));
    EXPECT_FALSE(sd::less(scaled(NAN), scaled(1.0)));
    EXPECT_TRUE(sd::less(scaled(DBL_MAX), scaled(INFINITY)));
    EXPECT_TRUE(sd::at_least(scaled(INFINITY), Scaled{1.0, int64_t{1} << 61}));
    EXPECT_TRUE(sd::at_least(Scaled{1.0, -(int64_t{1} << 61)}, scaled(0.0)));
}

// Every double the number lies between, each direction, and the range
// reported: overflow beyond the largest double, underflow below 2^-1022.
TEST(Scaled, ToDoubleRoundsOnceAndReportsTheRange)
{
    Draw d(75);
    for (int k = 0; k < rounds_per_test; ++k) {
        Scaled a = hostile(d);
        if (a.m != 0 && d.chance(60))
            a.e = static_cast<int64_t>(d.below(2200)) - 1100;
        DoubleRange range_down, range_up, range_near;
        const double down = sd::to_double<Down>(a, &range_down), up = sd::to_double<Up>(a, &range_up),
                     near = sd::to_double<Nearest>(a, &range_near);
        ASSERT_EQ(range_down, range_up);
        ASSERT_EQ(range_near, range_up);
        const DoubleRange want = a.m == 0 ? DoubleRange::within
                                 : a.e > 1023 ? DoubleRange::overflow
                                 : a.e < -1022 ? DoubleRange::underflow
                                              : DoubleRange::within;
        ASSERT_EQ(range_near, want) << text(a);
        if (a.m == 0) {
            ASSERT_EQ(std::signbit(near), std::signbit(a.m));
            continue;
        }
        const Exact x = exact(a);
        const auto value = [&](double v) {
            return std::isinf(v) ? exact(Scaled{v > 0 ? 1.0 : -1.0, 1500}) : Exact::of(factors, v);
        };
        // down <= x < its neighbour above; up >= x > its neighbour below
        // (an infinity standing for 2^1500, beyond every number drawn).
        ASSERT_LE(compare(value(down), x), 0) << text(a);
        ASSERT_GE(compare(value(up), x), 0) << text(a);
        if (!std::isinf(down)) {
            ASSERT_GT(compare(value(std::nextafter(down, INFINITY)), x), 0) << text(a);
        }
        if (!std::isinf(up)) {
            ASSERT_LT(compare(value(std::nextafter(up, -INFINITY)), x), 0) << text(a);
        }
        ASSERT_TRUE(near == down || near == up) << text(a);
        if (down != up && !std::isinf(down) && !std::isinf(up)) {
            const int closer = compare((value(near) - x).magnitude(), (value(near == down ? up : down) - x).magnitude());
            uint64_t bits;
            std::memcpy(&bits, &near, sizeof bits);
            ASSERT_TRUE(closer < 0 || (closer == 0 && (bits & 1) == 0)) << text(a);
        }
        ASSERT_EQ(std::signbit(near), std::signbit(a.m));
    }
}

// Far from binary64's range the arithmetic only moves the exponent: the
// same mantissas, exponents shifted by as much, up to +-2^60.
TEST(Scaled, ExponentsFarBeyondBinary64sRangeOnlyShift)
{
    Draw d(76);
    for (int k = 0; k < rounds_per_test; ++k) {
        const Scaled a = hostile(d), b = hostile(d);
        const int64_t s = (d.chance(50) ? 1 : -1) * (int64_t{1} << (40 + d.below(20))) + d.below(1000);
        const Scaled as = sd::times_power_of_two(a, s), bs = sd::times_power_of_two(b, s);
        ASSERT_TRUE(same(sd::times<Up>(as, b), sd::times_power_of_two(sd::times<Up>(a, b), s)));
        ASSERT_TRUE(same(sd::times<Nearest>(as, bs), sd::times_power_of_two(sd::times<Nearest>(a, b), 2 * s)));
        ASSERT_TRUE(same(sd::plus<Down>(as, bs), sd::times_power_of_two(sd::plus<Down>(a, b), s)));
        ASSERT_TRUE(same(sd::plus<Nearest>(as, bs), sd::times_power_of_two(sd::plus<Nearest>(a, b), s)));
        if (b.m != 0) {
            ASSERT_TRUE(same(sd::divided<Up>(as, b), sd::times_power_of_two(sd::divided<Up>(a, b), s)));
        }
        if (a.m != 0 && b.m != 0) {
            ASSERT_EQ(sd::less(as, bs), sd::less(a, b));
        }
        DoubleRange range;
        const double v = sd::to_double(as, &range);
        if (a.m != 0) {
            ASSERT_EQ(range, s > 0 ? DoubleRange::overflow : DoubleRange::underflow);
        }
        ASSERT_EQ(std::signbit(v), std::signbit(a.m));
        ASSERT_TRUE(a.m == 0 || (s > 0 ? std::isinf(v) : v == 0));
        if (a.m != 0) {
            ASSERT_EQ(sd::to_double<Up>(as), s > 0 ? (a.m > 0 ? INFINITY : -DBL_MAX) : (a.m > 0 ? DBL_TRUE_MIN : -0.0));
        }
    }
}

// Zeros of both signs, infinities and NaN as binary64 has them.
TEST(Scaled, ZerosInfinitiesAndNaN)
{
    const Scaled pz = scaled(0.0), nz = scaled(-0.0), one = scaled(1.0), inf = scaled(INFINITY);
    EXPECT_TRUE(canonical(nz));
    EXPECT_TRUE(std::signbit(sd::times(nz, one).m));
    EXPECT_FALSE(std::signbit(sd::times(nz, sd::negated(one)).m));
    EXPECT_TRUE(std::signbit(sd::plus(nz, nz).m));
    EXPECT_FALSE(std::signbit(sd::plus(pz, nz).m));
    EXPECT_TRUE(same(sd::plus(nz, one), one));
    EXPECT_TRUE(std::isnan(sd::times(inf, pz).m));
    EXPECT_TRUE(std::isnan(sd::plus(inf, sd::negated(inf)).m));
    EXPECT_TRUE(same(sd::plus<Down>(inf, one), inf));
    EXPECT_TRUE(same(sd::times<Up>(inf, sd::negated(one)), scaled(-INFINITY)));
    EXPECT_TRUE(same(sd::divided(one, pz), inf));
    EXPECT_TRUE(same(sd::divided(one, inf), pz));
    EXPECT_TRUE(canonical(sd::times(inf, pz)));
    EXPECT_EQ(sd::log2_of(pz), -INFINITY);
    EXPECT_EQ(sd::log2_of(nz), -INFINITY);
    EXPECT_EQ(sd::log2_of(inf), INFINITY);
    EXPECT_TRUE(std::isnan(sd::log2_of(scaled(NAN))));
}

// log2 within a few units of 2^-52 of the C library's where binary64
// holds the number, exact on powers of two, and ln as log2 times ln 2;
// beyond the range, the exponent and the mantissa's log2 alone.
TEST(Scaled, LogarithmsCloseToTheLibrarys)
{
    Draw d(77);
    for (int k = 0; k < rounds_per_test; ++k) {
        Scaled a = hostile(d);
        if (a.m == 0)
            continue;
        a.e = static_cast<int64_t>(d.below(2046)) - 1022;
        const double v = std::fabs(sd::to_double(a));
        const double want2 = std::log2(v), want = std::log(v);
        ASSERT_LE(std::fabs(sd::log2_of(a) - want2), 4 * 0x1p-52 * std::max(1.0, std::fabs(want2))) << text(a);
        ASSERT_LE(std::fabs(sd::log_of(a) - want), 6 * 0x1p-52 * std::max(1.0, std::fabs(want))) << text(a);
    }
    EXPECT_EQ(sd::log2_of(Scaled{1.0, -(int64_t{1} << 50)}), -std::ldexp(1.0, 50));
    EXPECT_EQ(sd::log2_of(Scaled{-1.0, 66440}), 66440.0);  // about 1e20000
    EXPECT_NEAR(sd::log_of(Scaled{1.5, -66439}), std::log(1.5) - 66439 * std::log(2.0), 1e-9);
}

}
