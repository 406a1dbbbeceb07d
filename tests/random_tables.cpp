// Draws the random level tables of the differential tests.
#include "random_tables.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

uint64_t Draw::next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

const std::vector<double> &special_values()
{
    static const std::vector<double> specials = {
        0.0, -0.0, 1.0, -1.0, 0.5, 2.0,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(),
        0x1.fffffep127,                       // largest binary32
        0x1.ffffffp127,                       // rounds to binary32 infinity
        0x1p-149,                             // smallest binary32 subnormal
        0x1p-150,                             // halfway to zero in binary32
        0x1.000001p0,                         // halfway between binary32 1 and its successor
        0x1.0000010000001p0,                  // just above that halfway point
        0x1.0000030000000p0,                  // halfway, rounds up to even
        0x1.fffffffffffffp-1,
    };
    return specials;
}

double Draw::wild()
{
    const std::vector<double> &specials = special_values();
    switch (below(6)) {
    case 0:
        return specials[below(static_cast<uint32_t>(specials.size()))];
    case 1: {
        // A binary32 value nudged by a few binary64 ulps either way.
        const float f = static_cast<float>(unit() * 4 - 2);
        const double steps = static_cast<double>(static_cast<int>(below(9)) - 4);
        return static_cast<double>(f) + steps * std::ldexp(1.0, std::ilogb(static_cast<double>(f)) - 52);
    }
    case 2:
        return std::ldexp(unit(), static_cast<int>(below(2200)) - 1100) * (chance(50) ? 1 : -1);
    case 3:
        return from_bits(next());
    default:
        return unit() * (chance(80) ? 1 : -2);
    }
}

LevelTable ordered_table(Draw &d)
{
    LevelTable t;
    const int32_t nlevels = 1 + d.below(5);
    std::vector<double> largest;
    for (int32_t l = 0; l < nlevels; ++l) {
        const int32_t count = 1 + d.below(7);
        t.counts.push_back(count);
        std::vector<double> level;
        for (int32_t i = 0; i < count; ++i)
            level.push_back(d.chance(10) ? 1.0 : d.unit());
        std::sort(level.begin(), level.end(), std::greater<double>());
        largest.push_back(level.front());
        t.values.insert(t.values.end(), level.begin(), level.end());
        for (int32_t i = 0; i < count; ++i)
            t.weights.push_back(d.chance(5) ? -d.unit() : d.unit());
    }
    // bounds[l]: product of the largest values of levels l .. last, rounded
    // up slightly so that rounding of the walk's products never cuts a
    // qualifying combination; sometimes exactly the rounded product.
    t.bounds.assign(nlevels, 0.0);
    if (nlevels > 1) {
        double bound = 1.0;
        for (int32_t l = nlevels - 1; l >= 1; --l) {
            bound = bound * largest[l];
            t.bounds[l] = d.chance(30) ? bound : bound * (1 + 0x1p-40);
        }
        t.bounds[0] = std::numeric_limits<double>::quiet_NaN();
    } else {
        t.bounds.clear();
    }
    double reach = 1.0;
    for (double v : largest)
        reach = reach * v;
    t.threshold = reach * d.unit() * (d.chance(20) ? 0.1 : 1.0);
    return t;
}

LevelTable many_sibling_table(Draw &d)
{
    LevelTable t;
    const int32_t nlevels = 3 + d.below(2);
    for (int32_t l = 0; l < nlevels; ++l) {
        const int32_t count = 6 + d.below(12);
        t.counts.push_back(count);
        std::vector<double> level;
        for (int32_t i = 0; i < count; ++i)
            level.push_back(0.4 + 0.6 * d.unit());
        std::sort(level.begin(), level.end(), std::greater<double>());
        t.values.insert(t.values.end(), level.begin(), level.end());
        for (int32_t i = 0; i < count; ++i)
            t.weights.push_back(d.unit() - 0.2);
    }
    t.bounds.assign(nlevels, 1.0);
    t.bounds[0] = std::numeric_limits<double>::quiet_NaN();
    // Spoil some tables: an item anywhere made negative, special or out of
    // order breaks what the walk can take for granted.
    const uint32_t spoilt = d.below(4);
    for (uint32_t k = 0; k < spoilt; ++k) {
        const size_t at = d.below(static_cast<uint32_t>(t.values.size()));
        switch (d.below(3)) {
        case 0: t.values[at] = -t.values[at]; break;
        case 1: t.values[at] = d.wild(); break;
        default: std::swap(t.values[at], t.values[d.below(static_cast<uint32_t>(t.values.size()))]);
        }
    }
    t.threshold = std::pow(0.4 + 0.5 * d.unit(), nlevels);
    return t;
}

namespace {

std::vector<double> wild_items(Draw &d, size_t n)
{
    std::vector<double> items(n);
    for (double &x : items)
        x = d.chance(30) ? d.wild() : d.unit() * 2;
    return items;
}

int32_t wild_count(Draw &d)
{
    if (d.chance(8))
        return d.chance(50) ? 0 : -static_cast<int32_t>(d.below(5)) - 1;
    return 1 + d.below(6);
}

}

LevelTable wild_table(Draw &d)
{
    LevelTable t;
    const int32_t nlevels = 1 + d.below(5);
    for (int32_t l = 0; l < nlevels; ++l)
        t.counts.push_back(wild_count(d));
    // Room for every level up to the first one without items; the walk
    // never goes past that level, wherever the later offsets point.
    int32_t highest = 0;
    for (int32_t c : t.counts) {
        if (c <= 0)
            break;
        highest += c;
    }
    t.values = wild_items(d, static_cast<size_t>(highest));
    t.weights = wild_items(d, static_cast<size_t>(highest));
    t.bounds = wild_items(d, static_cast<size_t>(nlevels));
    t.threshold = d.chance(50) ? d.wild() : d.unit();
    return t;
}

RecfunCall wild_recfun_call(Draw &d)
{
    RecfunCall c;
    c.table = wild_table(d);
    const int32_t nlevels = c.table.nlevels();
    const size_t pool = 4 + d.below(24);
    c.table.values = wild_items(d, pool);
    c.table.weights = wild_items(d, pool);
    for (int32_t l = 0; l < nlevels; ++l) {
        const int32_t count = std::min<int32_t>(c.table.counts[l], static_cast<int32_t>(pool));
        c.table.counts[l] = count;
        const int32_t room = static_cast<int32_t>(pool) - std::max(count, 0);
        c.offsets.push_back(static_cast<int32_t>(d.below(static_cast<uint32_t>(room) + 1)));
    }
    c.offsets.push_back(d.chance(50) ? 0 : -1);  // an entry past the last level is never read
    c.level = static_cast<int32_t>(d.below(static_cast<uint32_t>(nlevels)));
    c.valueprod = d.chance(60) ? 1.0 : d.wild();
    c.weightprod = d.chance(60) ? 1.0 : d.wild();
    return c;
}
