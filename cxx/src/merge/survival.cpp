// Which of merge's states can still pass: chains along the remaining levels' maxima or minima, in binary64 or exactly.
#include "merge/survival.h"

#include <algorithm>
#include <cmath>

namespace tarvolo::detail {

namespace {

// p, rounded once, as a product with an exponent of its own.
Scaled scaled_of(const ExactProduct &p)
{
    double m;
    int64_t e;
    p.normalized(m, e);  // within 2^-53 of p relatively
    return normalized(m, e);
}

// -1, 0 or 1 as a is below, equal to or above b, thresholds that pass
// some products but not all.
int compare(const Threshold &a, const Threshold &b)
{
    if (!a.exact && !b.exact)
        return a.value < b.value ? -1 : a.value > b.value ? 1 : 0;
    const ExactProduct x = a.exact ? *a.exact : ExactProduct::of(a.value);
    return b.exact ? x.compare(*b.exact) : x.compare(b.value);
}

bool is_zero(const Threshold &t) { return t.exact ? t.exact->is_zero() : t.value == 0; }

}

Survival::Survival(const LevelTable &table, const Event &event, const std::vector<Threshold> &thresholds)
    : prunes_(true), tail_(event.tail), nlevels_(table.nlevels())
{
    const bool upper = event.tail == Tail::upper;
    bool first = true;
    for (const Threshold &t : thresholds) {
        const Passing p = passing(t, event);
        if (p.kind == Passing::everything) {
            prunes_ = false;
            return;
        }
        if (p.kind != Passing::beyond)
            continue;
        if (event.comparison == Comparison::single) {
            if (first || (upper ? p.bound < bound_ : p.bound > bound_))
                bound_ = p.bound;
        } else if (first || (upper ? compare(t, extreme_) < 0 : compare(t, extreme_) > 0)) {
            extreme_ = t;
        }
        first = false;
    }
    const std::size_t n = static_cast<std::size_t>(nlevels_);
    for (std::size_t l = 0; l < n; ++l) {
        const std::size_t at = static_cast<std::size_t>(table.offsets()[l]);
        const std::size_t count = static_cast<std::size_t>(table.counts()[l]);
        const double v = count == 0 ? 0.0 : table.values()[upper ? at : at + count - 1];
        chain_.push_back(v == 0 ? 0.0 : v);
    }
    grows_.assign(n + 1, 1);
    shrinks_.assign(n + 1, 1);
    zero_.assign(n + 1, 0);
    rough_.assign(n + 1, Scaled{1, 0});
    for (std::size_t l = n; l-- > 0;) {
        grows_[l] = grows_[l + 1] && chain_[l] >= 1;
        shrinks_[l] = shrinks_[l + 1] && chain_[l] <= 1;
        zero_[l] = zero_[l + 1] || chain_[l] == 0;
        rough_[l] = zero_[l] ? Scaled{1, 0} : times(scaled(chain_[l]), rough_[l + 1]);
    }
    if (event.comparison == Comparison::exact && !is_zero(extreme_))
        rough_extreme_ = extreme_.exact ? scaled_of(*extreme_.exact) : scaled(extreme_.value);
    twos_.assign(n + 1, 0);
    for (std::size_t l = n; l-- > 0;) {
        int e = 0;
        const bool two = chain_[l] > 0 && std::frexp(chain_[l], &e) == 0.5;
        twos_[l] = twos_[l + 1] + (two ? e - 1 : 0);
        if (!two)
            others_.insert(others_.begin(), l);
    }
}

bool Survival::keeps(int32_t level, double key) const
{
    if (!prunes_)
        return true;
    // The walk's own product along the chain; once the remaining factors
    // are all on one side of 1, a product already on that side of the
    // bound stays there.
    double q = key;
    const bool upper = tail_ == Tail::upper;
    for (std::size_t j = static_cast<std::size_t>(level); j < chain_.size(); ++j) {
        if (upper ? (q >= bound_ && grows_[j]) || (q < bound_ && shrinks_[j])
                  : (q <= bound_ && shrinks_[j]) || (q > bound_ && grows_[j]))
            break;
        q = q * chain_[j];
    }
    return upper ? q >= bound_ : q <= bound_;
}

bool Survival::keeps(int32_t level, const ExactKey &key) const
{
    if (!prunes_)
        return true;
    const bool upper = tail_ == Tail::upper;
    const std::size_t from = static_cast<std::size_t>(level);
    // A product of 0 passes a lower threshold (never negative) and no
    // upper one (never 0 or below); a lower threshold of 0 passes only 0.
    const bool zero = zero_[from] || (!key.big && key.near == 0);
    if (zero)
        return !upper;
    if (is_zero(extreme_))
        return false;
    // The rough product errs by at most k + 1 roundings of 2^-53 (the
    // chain's k - 1, the key's, the product's), the rough threshold by
    // one, the margin's product by one: a margin of (2k + 8) 2^-52 covers
    // them twice over.
    const Scaled rough = times(key.big ? scaled_of(*key.big) : scaled(key.near), rough_[from]);
    const double k = static_cast<double>(chain_.size() - from);
    const double margin = (2 * k + 8) * 0x1p-52;
    const Scaled above = widened(rough_extreme_, margin), below = widened(rough_extreme_, -margin);
    if (upper ? at_least(rough, above) : at_least(below, rough))
        return true;
    if (upper ? !at_least(rough, below) : !at_least(above, rough))
        return false;
    ExactProduct p = key.big ? *key.big : ExactProduct::of(key.near);
    for (auto j = std::lower_bound(others_.begin(), others_.end(), from); j != others_.end(); ++j)
        p.times(chain_[*j]);
    // The powers of two at once, in steps that doubles hold.
    for (int64_t e = twos_[from]; e != 0;) {
        const int64_t step = std::max<int64_t>(-1000, std::min<int64_t>(1000, e));
        p.times(std::ldexp(1.0, static_cast<int>(step)));
        e -= step;
    }
    const int c = extreme_.exact ? p.compare(*extreme_.exact) : p.compare(extreme_.value);
    return upper ? c >= 0 : c <= 0;
}

}
