// Merge's states: a level's items, and exact products kept as doubles wherever a double holds them.
#include "merge/states.h"

#include <cmath>
#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace tarvolo::detail {

namespace {

// Arrays from this size on, in whole huge pages of 2 MiB.
constexpr std::size_t huge_page = std::size_t{1} << 21, huge_from = std::size_t{1} << 23;

}

void *state_memory(std::size_t bytes)
{
#ifdef __linux__
    if (bytes >= huge_from) {
        // aligned_alloc wants a size that is a multiple of the alignment. One byte over 8 MiB
        // becomes five pages, 10 MiB.
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void *p = std::aligned_alloc(huge_page, rounded);
        if (!p)
            throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);  // advice: without it, small pages
        return p;
    }
#endif
    return ::operator new(bytes);
}

// Needs the same bytes as the allocation: the size alone tells whether free or operator delete
// must take the memory back.
void free_state_memory(void *p, std::size_t bytes)
{
#ifdef __linux__
    if (bytes >= huge_from) {
        std::free(p);
        return;
    }
#else
    (void)bytes;
#endif
    ::operator delete(p);
}

Items items_of(const LevelTable &table, int32_t level)
{
    Items items;
    const std::size_t first = static_cast<std::size_t>(table.offsets()[static_cast<std::size_t>(level)]);
    const std::size_t count = static_cast<std::size_t>(table.counts()[static_cast<std::size_t>(level)]);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = table.values()[first + i];
        // -0.0 == 0 holds, so both zeros become +0.0; key_bits orders only doubles without a sign
        // bit.
        items.values.push_back(v == 0 ? 0.0 : v);
        items.factors.push_back(factor_of(table.weights()[first + i]));
    }
    const double w0 = count ? table.weights()[first] : 0.0;
    // A lone item has nothing to share. An empty level has w0 = 0 and so stays false too.
    items.equal_weights = count > 1 && std::isfinite(w0) && w0 != 0;
    for (std::size_t i = 1; i < count && items.equal_weights; ++i)
        items.equal_weights = key_bits(table.weights()[first + i]) == key_bits(w0);
    if (items.equal_weights)
        items.common = factor_of(w0);
    return items;
}

namespace {

// A product formed exactly, kept as its double where that is the product.
ExactKey canonical(ExactProduct p)
{
    ExactKey k;
    k.near = p.nearest();
    // 15 is kept as its double alone. 2^53 + 1 has the nearest double 2^53, which differs from it,
    // so the product goes into big; so does one whose nearest double is infinite.
    if (std::isfinite(k.near) && p.compare(k.near) == 0)
        return k;
    k.big = std::move(p);
    return k;
}

}

ExactKey exact_child(const ExactLevel &level, std::size_t s, double v)
{
    ExactKey k;
    // The cheap test on odd parts settles most small products without forming an ExactProduct.
    if (double_child(level.states[s], v, odd_value(v), k.near))
        return k;
    return big_child(level, s, v);
}

ExactKey big_child(const ExactLevel &level, std::size_t s, double v)
{
    const ExactState &p = level.states[s];
    // double_child turns away every big parent, yet its child may fit a double, as with v = 0, so
    // canonical tests again.
    return canonical((p.big == no_big ? ExactProduct::of(p.near) : level.bigs[p.big]) * v);
}

ExactKey key_of(const ExactLevel &level, std::size_t s)
{
    const ExactState &p = level.states[s];
    ExactKey k;
    k.near = p.near;
    if (p.big != no_big)
        k.big = level.bigs[p.big];
    return k;
}

ExactProduct exact_of(const ExactLevel &level, std::size_t s)
{
    const ExactState &p = level.states[s];
    return p.big == no_big ? ExactProduct::of(p.near) : level.bigs[p.big];
}

int compare(const ExactKey &a, const ExactKey &b)
{
    // Rounding to nearest never reverses an order, so different nearest doubles settle it. Where
    // they agree and one is big, as for 2^53 and 2^53 + 1, only the exact products can tell.
    if (a.near != b.near)
        return a.near < b.near ? -1 : 1;
    if (!a.big && !b.big)
        return 0;
    return (a.big ? *a.big : ExactProduct::of(a.near)).compare(b.big ? *b.big : ExactProduct::of(b.near));
}

int compare(const ExactLevel &level, std::size_t s, const Threshold &t)
{
    const ExactState &p = level.states[s];
    // A NaN threshold would come out as equal here; tail_sums sets those aside before it searches.
    if (p.big == no_big && !t.exact)
        return p.near < t.value ? -1 : p.near > t.value ? 1 : 0;  // both exact
    const ExactProduct e = exact_of(level, s);
    return t.exact ? e.compare(*t.exact) : e.compare(t.value);
}

}
