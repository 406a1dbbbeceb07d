// The event a sum is over: its tail and comparison, its thresholds, and what each passes of a built table's products.
#include "layer/event.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "layer/single_precision.h"

namespace tarvolo::detail {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The greatest double whose binary32 rounding is at most t (t > 0 finite,
// or ±0): halfway between t and the binary32 value above it (exact in
// binary64; above FLT_MAX, halfway to 2^128) where that rounds to t (t's
// last bit even), and the double below it where it does not.  For ±0, the
// halfway point to the least subnormal, 2^-150, rounds to 0.
double greatest_at_most(float t)
{
    const float above = std::nextafter(t, INFINITY);
    const double halfway = std::isinf(above) ? static_cast<double>(FLT_MAX) + 0x1p103
                                             : (static_cast<double>(t) + static_cast<double>(above)) / 2;
    return static_cast<float>(halfway) <= t ? halfway : std::nextafter(halfway, 0.0);
}

}

void write_event(ByteWriter &out, const Event &event)
{
    out.word(event.tail == Tail::upper ? 0 : 1);
    out.word(event.comparison == Comparison::single ? 0 : 1);
}

Event read_event(ByteReader &in)
{
    const uint64_t tail = in.word(), comparison = in.word();
    if (tail > 1 || comparison > 1)
        in.fail("its event is unknown");
    return {tail == 0 ? Tail::upper : Tail::lower, comparison == 0 ? Comparison::single : Comparison::exact};
}

std::vector<Threshold> thresholds_of(const std::vector<double> &values)
{
    std::vector<Threshold> out;
    for (double v : values)
        out.push_back({v, nullptr});
    return out;
}

Passing passing(const Threshold &threshold, const Event &event)
{
    const double t = threshold.value;
    if (std::isnan(t))
        return {Passing::nothing, 0};
    if (event.comparison == Comparison::single) {
        const float f = static_cast<float>(t);
        if (event.tail == Tail::upper) {
            const Boundary b = boundary_of(t);
            return b.kind == Boundary::everything ? Passing{Passing::everything, 0} : Passing{Passing::beyond, b.least};
        }
        if (f == INFINITY)
            return {Passing::everything, infinity};
        if (f < 0)
            return {Passing::nothing, 0};
        return {Passing::beyond, greatest_at_most(f)};
    }
    // Exact: an exact threshold is a product, not negative and finite.
    if (event.tail == Tail::upper) {
        if (threshold.exact ? threshold.exact->is_zero() : t <= 0)
            return {Passing::everything, 0};
        if (!threshold.exact && t == infinity)
            return {Passing::nothing, 0};
        return {Passing::beyond, t};
    }
    if (!threshold.exact && t < 0)
        return {Passing::nothing, 0};
    if (!threshold.exact && t == infinity)
        return {Passing::everything, infinity};
    return {Passing::beyond, t};
}

bool exact_passes(const ExactProduct &p, const Threshold &threshold, Tail tail)
{
    if (std::isnan(threshold.value))
        return false;
    const int c = threshold.exact ? p.compare(*threshold.exact) : p.compare(threshold.value);
    return tail == Tail::upper ? c >= 0 : c <= 0;
}

}
