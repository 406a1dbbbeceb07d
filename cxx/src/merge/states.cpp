// Merge's states: a level's items, and exact products kept as doubles wherever a double holds them.
#include "merge/states.h"

#include <cmath>

namespace tarvolo::detail {

Items items_of(const LevelTable &table, int32_t level)
{
    Items items;
    const std::size_t first = static_cast<std::size_t>(table.offsets()[static_cast<std::size_t>(level)]);
    const std::size_t count = static_cast<std::size_t>(table.counts()[static_cast<std::size_t>(level)]);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = table.values()[first + i];
        items.values.push_back(v == 0 ? 0.0 : v);
        items.factors.push_back(factor_of(table.weights()[first + i]));
    }
    const double w0 = count ? table.weights()[first] : 0.0;
    items.equal_weights = count > 1 && std::isfinite(w0) && w0 != 0;
    for (std::size_t i = 1; i < count && items.equal_weights; ++i)
        items.equal_weights = key_bits(table.weights()[first + i]) == key_bits(w0);
    if (items.equal_weights)
        items.common = factor_of(w0);
    return items;
}

namespace {

// x = m 2^e with m odd, for finite x > 0.
void odd_split(double x, uint64_t &m, int64_t &e)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int64_t biased = static_cast<int64_t>(bits >> 52);
    m = bits & ((uint64_t{1} << 52) - 1);
    e = biased ? biased - 1075 : -1074;
    if (biased)
        m |= uint64_t{1} << 52;
    const int zeros = __builtin_ctzll(m);
    m >>= zeros;
    e += zeros;
}

// Whether x v (both finite and positive) is a double: its odd part below
// 2^53, its last bit at 2^-1074 or above, and the whole below 2^1024.  The
// rounded product is then the product itself.
bool double_product(double x, double v, double &product)
{
    uint64_t mx, mv;
    int64_t ex, ev;
    odd_split(x, mx, ex);
    odd_split(v, mv, ev);
    const u128 m = static_cast<u128>(mx) * mv;
    if (m >> 53)
        return false;
    const int64_t e = ex + ev;
    const int64_t length = 64 - __builtin_clzll(static_cast<uint64_t>(m));
    if (e < -1074 || e + length > 1024)
        return false;
    product = x * v;
    return true;
}

// A product formed exactly, kept as its double where that is the product.
ExactKey canonical(ExactProduct p)
{
    ExactKey k;
    k.near = p.nearest();
    if (std::isfinite(k.near) && p.compare(k.near) == 0)
        return k;
    k.big = true;
    k.exact = std::move(p);
    return k;
}

}

ExactKey exact_child(const ExactLevel &level, std::size_t s, double v)
{
    const ExactState &p = level.states[s];
    if (v == 0 || (p.big == no_big && p.near == 0))
        return {};
    if (p.big == no_big) {
        ExactKey k;
        if (double_product(p.near, v, k.near))
            return k;
        return canonical(ExactProduct::of(p.near) * v);
    }
    return canonical(level.bigs[p.big] * v);
}

ExactKey key_of(const ExactLevel &level, std::size_t s)
{
    const ExactState &p = level.states[s];
    ExactKey k;
    k.near = p.near;
    if (p.big != no_big) {
        k.big = true;
        k.exact = level.bigs[p.big];
    }
    return k;
}

ExactProduct exact_of(const ExactLevel &level, std::size_t s)
{
    const ExactState &p = level.states[s];
    return p.big == no_big ? ExactProduct::of(p.near) : level.bigs[p.big];
}

int compare(const ExactKey &a, const ExactKey &b)
{
    if (a.near != b.near)
        return a.near < b.near ? -1 : 1;
    if (!a.big && !b.big)
        return 0;
    return (a.big ? a.exact : ExactProduct::of(a.near)).compare(b.big ? b.exact : ExactProduct::of(b.near));
}

int compare(const ExactLevel &level, std::size_t s, const Threshold &t)
{
    const ExactState &p = level.states[s];
    if (p.big == no_big && !t.exact)
        return p.near < t.value ? -1 : p.near > t.value ? 1 : 0;  // both exact
    const ExactProduct e = exact_of(level, s);
    return t.exact ? e.compare(*t.exact) : e.compare(t.value);
}

}
