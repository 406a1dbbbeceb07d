// One pass of certified bounds: the levels' weights convolved on a grid of scores rounded down, with the bins that cannot matter accumulated or dropped.
//
// Bins hold masses in the levels' scaled units times 2^E, E the pass's own
// scale, kept so that the largest bin stays near 2^600: far from overflow
// and far above the subnormals, where rounding errs relatively.  Every
// mass is a sum of products of non-negative numbers formed in
// round-to-nearest; along any chain of g roundings its value x^ lies within
// x (1 +- u)^g, u = 2^-53, of the exact x, but for the absolute errors of
// products that land among the subnormals (2^-1075 each at most; a sum that
// lands there is exact), which the pass counts in A where they can matter.
// certified() turns x^ into a bound on x.
#include "bounds/pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "bounds/kernel.h"
#include "bounds/pass_state.h"
#include "layer/log2.h"
#include "layer/tuning.h"

namespace tarvolo::detail::bounds {

namespace {

GridLevel grid_level(const Level &level, bool sure_pass, int k)
{
    GridLevel g;
    g.sure_lo = level.sure_lo;
    g.sure_hi = level.sure_hi;
    g.up = 0;
    g.weight_slack = 0;
    double finite_lo = 0, finite_hi = 0;
    for (const Item &it : level.finite) {
        // floor(lo 2^k) and ceil(hi 2^k), exact: the scaling by 2^k is
        // exact and |score| 2^k < 2^53.
        const int64_t c = static_cast<int64_t>(std::floor(std::ldexp(it.z_lo, k)));
        const int64_t d = static_cast<int64_t>(std::ceil(std::ldexp(it.z_hi, k)));
        g.up = std::max(g.up, d - c);
        finite_lo = rounded_sum<Down>(finite_lo, it.w_lo);
        finite_hi = rounded_sum<Up>(finite_hi, it.w_hi);
        g.weight_slack = rounded_sum<Up>(g.weight_slack, rounded_sum<Up>(it.w_hi, -it.w_lo));
        // Scores are monotone in the table's order, so equal indices are
        // neighbours.
        if (!g.index.empty() && g.index.back() == c) {
            g.weight.back() = rounded_sum<Down>(g.weight.back(), it.w_lo);
        } else {
            g.index.push_back(c);
            g.weight.push_back(it.w_lo);
        }
    }
    g.finite_lo = scaled_mass(finite_lo);
    g.finite_hi = scaled_mass(finite_hi);
    g.pass_lo = scaled_mass(sure_pass ? rounded_sum<Down>(finite_lo, g.sure_lo) : finite_lo);
    g.pass_hi = scaled_mass(sure_pass ? rounded_sum<Up>(finite_hi, g.sure_hi) : finite_hi);
    if (g.index.empty()) {
        // No finite score: every combination through the level passes (its
        // sure items pass) or none does.
        g.least = g.most = sure_pass && g.sure_hi > 0 ? far : -far;
    } else {
        g.least = *std::min_element(g.index.begin(), g.index.end());
        g.most = *std::max_element(g.index.begin(), g.index.end());
    }
    return g;
}

}

template <class R>
Scaled Pass::certified(double x, double chain) const
{
    // x^ = x~ + a: x~ within x (1 +- u)^chain, and a, the absolute errors
    // below, at most A, times the roundings after them (1 + rel at most).
    const Scaled unscaled = times_power_of_two(scaled_mass(x), -E_);
    const double rel = chain * 0x1p-52;  // 2 g u covers (1 + u)^g and 1 / (1 - u)^g for g u <= 1/2
    const Scaled a = A_.m == 0 ? A_ : detail::times<Up>(A_, scaled_mass(rounded_sum<Up>(1.0, rel)));
    if (R::direction > 0)
        return detail::times<Up>(plus<Up>(unscaled, a), scaled_mass(rounded_sum<Up>(1.0, rel)));
    if (!(rel < 1))
        return scaled_zero;
    return detail::times<Down>(minus_at_least_zero<Down>(unscaled, a), scaled_mass(rounded_sum<Down>(1.0, -rel)));
}

template Scaled Pass::certified<Down>(double, double) const;
template Scaled Pass::certified<Up>(double, double) const;

void Pass::add_sure(double x, double chain, std::size_t k)
{
    // Even a sum computed as 0 may stand for up to A.
    if (x > 0)
        sure_lo_ = plus<Down>(sure_lo_, detail::times<Down>(certified<Down>(x, chain), W_lo_[k]));
    sure_hi_ = plus<Up>(sure_hi_, detail::times<Up>(certified<Up>(x, chain), W_hi_[k]));
}

void Pass::prepare()
{
    const bool sure_pass = in_.scored->lower_tail;
    for (const Level &level : in_.scored->levels)
        levels_.push_back(grid_level(level, sure_pass, in_.k));
    int64_t shift = 0;
    for (const GridLevel &g : levels_) {
        shift = sat(shift, g.up);
        weight_slack_ = plus<Up>(weight_slack_, scaled_mass(g.weight_slack));
    }
    const std::size_t t = in_.lower.size();
    K_up_.resize(t);
    for (std::size_t j = 0; j < t; ++j)
        K_up_[j] = sat(in_.upper[j], -shift);
    up_order_.resize(t);
    for (std::size_t j = 0; j < t; ++j)
        up_order_[j] = j;
    std::stable_sort(up_order_.begin(), up_order_.end(), [&](std::size_t a, std::size_t b) { return K_up_[a] < K_up_[b]; });
    K_least_ = far;
    K_most_ = -far;
    for (std::size_t j = 0; j < t; ++j) {
        K_least_ = std::min({K_least_, K_up_[j], in_.lower[j]});
        K_most_ = std::max({K_most_, K_up_[j], in_.lower[j]});
    }
    for (int c = 0; c < candidates; ++c) {
        rho_[c] = rho_of(c, in_.k);
        log2_rho_[c] = log2_of(rho_[c]);
    }
    // Windows padded by the widest level's spread of indices, where that is
    // moderate, so that the convolution reads without tests.
    int64_t widest = 0;
    for (const GridLevel &g : levels_)
        if (!g.index.empty())
            widest = std::max(widest, g.most - g.least);
    // Pads count against the window's most bins: they may take a quarter.
    if (widest < static_cast<int64_t>(tuning::most_bound_pad) &&
        4 * 2 * static_cast<std::size_t>(widest) <= in_.most_bins) {
        pad_ = static_cast<std::size_t>(widest);
        bins_ = Window(pad_);
        next_ = Window(pad_);
    }
    W_lo_.assign(n_, scaled_zero);
    W_hi_.assign(n_, scaled_zero);
    Z_lo_.assign(n_, scaled_zero);
    Z_hi_.assign(n_, scaled_zero);
    least_.assign(n_, 0);
    most_.assign(n_, 0);
    F_.assign(candidates, std::vector<Scaled>(n_, scaled_zero));
    Scaled w_lo = scaled_one, w_hi = w_lo, f_lo = w_lo, f_hi = w_lo;
    std::vector<Scaled> f(candidates, scaled_one);
    int64_t least = 0, most = 0;
    for (std::size_t k = n_; k-- > 0;) {
        W_lo_[k] = w_lo;
        W_hi_[k] = w_hi;
        // Through a sure item: all that passes less all of finite score.
        if (sure_pass) {
            Z_lo_[k] = minus_at_least_zero<Down>(w_lo, f_hi);
            Z_hi_[k] = minus_at_least_zero<Up>(w_hi, f_lo);
        }
        least_[k] = least;
        most_[k] = most;
        for (int c = 0; c < candidates; ++c)
            F_[c][k] = f[c];
        const GridLevel &g = levels_[k];
        w_lo = detail::times<Down>(w_lo, g.pass_lo);
        w_hi = detail::times<Up>(w_hi, g.pass_hi);
        f_lo = detail::times<Down>(f_lo, g.finite_lo);
        f_hi = detail::times<Up>(f_hi, g.finite_hi);
        least = sat(least, g.least);
        most = sat(most, g.most);
        for (int c = 0; c < candidates; ++c) {
            // The convolution's weights are rounded down; the upper pass's
            // would be rounded up, which weight_slack_ covers.
            Scaled level_f = scaled_zero;
            for (std::size_t i = 0; i < g.index.size(); ++i)
                level_f = plus<Up>(level_f, detail::times<Up>(scaled_mass(g.weight[i]), rho_power(rho_[c], -g.index[i])));
            f[c] = detail::times<Up>(f[c], level_f);
        }
        poll(0);
    }
    for (double a : in_.allowance)
        least_allowance_ = least_allowance_ == -infinity ? a : std::min(least_allowance_, a);
    rho_K_.assign(candidates, std::vector<Scaled>(t, scaled_zero));
    for (int c = 0; c < candidates; ++c) {
        Q_[c] = infinity;
        for (std::size_t x = 0; x < t; ++x) {
            const std::size_t j = up_order_[x];
            Q_[c] = std::min(Q_[c], in_.allowance[j] - static_cast<double>(K_up_[j]) * log2_rho_[c]);
            rho_K_[c][x] = rho_power(rho_[c], K_up_[j] - K_up_[up_order_[0]]);
        }
    }
    slack_.assign(t, scaled_zero);
}

void Pass::level(std::size_t k)
{
    const GridLevel &g = levels_[k];
    const std::size_t n_old = bins_.size();
    const int64_t hi = lo_ + static_cast<int64_t>(n_old) - 1;
    const double chain_total = total_chain_;
    // Sure items: all that passes below them.
    if (in_.scored->lower_tail && n_old > 0)
        add_sure(times(total_, g.sure_lo), chain_total + 1, k);
    if (in_.scored->lower_tail && g.sure_hi > g.sure_lo && n_old > 0)
        sure_hi_ = plus<Up>(sure_hi_, detail::times<Up>(certified<Up>(times(total_, g.sure_hi - g.sure_lo), chain_total + 2), W_hi_[k]));
    // Bins from which every path through the levels below passes every
    // threshold, or fails every one (but through a sure item that passes).
    const int64_t top_cut = sat(K_most_, -least_[k]);
    const int64_t fail_cut = Z_hi_[k].m == 0 ? sat(K_least_, -most_[k]) : -far;
    std::vector<std::size_t> included;
    double above = 0;  // of the bins at or above top_cut, in units of 2^E
    std::size_t scanned = 0;
    {
        // The items whose shifted copy reaches top_cut: the part at or
        // above it, from sums of the top of the old bins.
        std::vector<std::pair<int64_t, std::size_t>> partial;
        for (std::size_t i = 0; i < g.index.size() && n_old > 0; ++i) {
            const int64_t c = g.index[i];
            if (sat(lo_, c) >= top_cut) {
                above = above + times(total_, g.weight[i]);
                continue;
            }
            if (sat(hi, c) < fail_cut)
                continue;
            included.push_back(i);
            if (sat(hi, c) >= top_cut)
                partial.push_back({top_cut - c, i});  // from bin top_cut - c on, within the old bins
        }
        std::sort(partial.begin(), partial.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        Compensated running;
        int64_t s = hi + 1;
        for (const auto &[from, i] : partial) {
            for (; s > from; ++scanned) {
                --s;
                running.add(bins_[static_cast<std::size_t>(s - lo_)]);
                poll(scanned);
            }
            above = above + times(running.value(), g.weight[i]);
        }
        // A chain: the bins' own, the sum's, the product and the sums of
        // above.
        const double chain = std::max(chain_total, g_ + chain_of(static_cast<double>(scanned)));
        add_sure(above, chain + static_cast<double>(g.index.size()) + 1, k);
    }
    // The errors so far, carried by the level's weights into the new bins:
    // an old bin's error a reaches new bin t through item i as a w_i, along
    // a chain of one product and at most m sums, so that all the new bins
    // together carry at most A sum_i w_i (1 + u)^(m+1) <= A pass_hi (1 +
    // 2 (m + 1) u), for (m + 1) u <= 1/2: levels of fewer than 2^51 items.
    const double carried = static_cast<double>(g.index.size() + 1) * 0x1p-52;  // exact below 2^52
    A_ = detail::times<Up>(A_, detail::times<Up>(g.pass_hi, scaled_mass(rounded_sum<Up>(1.0, carried))));
    int64_t nlo = far, nhi = -far;
    for (std::size_t i : included) {
        nlo = std::min(nlo, lo_ + g.index[i]);
        nhi = std::max(nhi, hi + g.index[i]);
    }
    nlo = std::max(nlo, fail_cut);
    nhi = std::min(nhi, top_cut - 1);
    if (included.empty() || nlo > nhi) {
        bins_.clear();
        total_ = largest_ = 0;
        return;
    }
    const std::size_t n_new = static_cast<std::size_t>(nhi - nlo + 1);
    if (n_new + 2 * pad_ > in_.most_bins) {
        result_.stopped = true;
        return;
    }
    const bool padded = pad_ > 0;
    result_.most_bins = std::max(result_.most_bins, n_new);
    uint64_t steps = 0;
    for (std::size_t i : included) {
        const int64_t a = std::max(nlo, lo_ + g.index[i]), b = std::min(nhi, hi + g.index[i]);
        if (a <= b)
            steps += padded ? static_cast<uint64_t>(n_new) : static_cast<uint64_t>(b - a + 1);
    }
    result_.steps += steps;
    if (result_.steps > in_.most_steps) {
        result_.stopped = true;
        return;
    }
    // Scale up where the largest bin has fallen below 2^500: by a power of
    // two, exact (nothing overflows: no bin grows, the level's weights
    // summing to at most 1).
    int64_t delta = 0;
    if (largest_ > 0 && largest_ < 0x1p500) {
        int e;
        std::frexp(largest_, &e);
        delta = std::min<int64_t>(600 - e, 1000);
    }
    const double scale = std::ldexp(1.0, static_cast<int>(delta));
    next_.reset(n_new, in_.most_bins);
    const std::size_t chunk = tuning::bound_chunk;
    const std::size_t chunks = (n_new + chunk - 1) / chunk;
    chunk_sum_.assign(chunks, Compensated{});
    chunk_max_.assign(chunks, 0);
    chunk_tiny_.assign(chunks, 0);
    const int64_t old_lo = lo_;
    const auto fill = [&](std::size_t q) {
        const int64_t t0 = nlo + static_cast<int64_t>(q * chunk);
        const int64_t t1 = std::min(nhi + 1, t0 + static_cast<int64_t>(chunk));
        const std::size_t len = static_cast<std::size_t>(t1 - t0);
        double *out = next_.data() + (t0 - nlo);
        const double *old = bins_.data();
        // Four lanes, bin t in lane t mod 4, merged in order: see
        // scale_and_sum.
        ChunkSum c;
        if (padded) {
            std::vector<const double *> src;
            std::vector<double> w;
            for (std::size_t i : included) {
                src.push_back(old + (t0 - g.index[i] - old_lo));
                w.push_back(g.weight[i]);
            }
            c = convolve_scale_and_sum(out, len, src.data(), w.data(), src.size(), scale, vectors_);
        } else {
            std::fill(out, out + len, 0.0);
            for (std::size_t i : included) {
                const int64_t c = g.index[i];
                const double w = g.weight[i];
                const int64_t a = std::max(t0, old_lo + c), b = std::min(t1 - 1, hi + c);
                if (a > b)
                    continue;
                const double *src = old + (a - c - old_lo);
                double *dst = out + (a - t0);
                for (std::size_t t = 0, n = static_cast<std::size_t>(b - a + 1); t < n; ++t)
                    dst[t] = dst[t] + src[t] * w;
            }
            c = scale_and_sum(out, len, scale);
        }
        chunk_sum_[q] = c.sum;
        chunk_max_[q] = c.most;
        chunk_tiny_[q] = static_cast<double>(c.tiny);
    };
    // A level of few steps on the calling thread alone: waking the
    // threads for it would cost more than its work (the coarse passes of
    // a thousand levels spent most of their time so).  The chunks are the
    // same either way, and so are the bits.
    if (steps < tuning::bound_steps_alone) {
        for (std::size_t q = 0; q < chunks; ++q) {
            fill(q);
            poll(0);
        }
    } else {
        jobs_.run(chunks, [&](std::size_t q, std::size_t) { fill(q); });
    }
    double tiny = 0;
    for (std::size_t q = 0; q < chunks; ++q)
        tiny += chunk_tiny_[q];
    // Each small bin's products, at most one an item; the others' errors
    // are one more rounding on their chains.
    count_ops(tiny * static_cast<double>(included.size()));
    bins_.swap(next_);
    lo_ = nlo;
    E_ += delta;
    g_ += static_cast<double>(included.size()) + 1;
    Compensated total;
    largest_ = 0;
    for (std::size_t q = 0; q < chunks; ++q) {
        total.merge(chunk_sum_[q]);
        largest_ = std::max(largest_, chunk_max_[q]);
    }
    total_ = total.value();
    total_chain_ = g_ + chain_of(static_cast<double>(n_new + lanes * chunks));
    if (k + 1 < n_ && bins_.size() > tuning::least_bins_to_drop && least_allowance_ > -infinity) {
        const std::size_t kept = bins_.size();
        const int64_t kept_lo = lo_;
        drop_high(k);
        drop_low(k);
        // The next level counts total_ as the mass of the bins it shifts
        // wholly past its cut, and times its sure items: it must be the
        // bins that are left, not those that drop_high and drop_low have
        // already counted (a stale total passes them twice, in the lower
        // bound too).
        // The chunks' sums where a chunk is left whole, the bins left of
        // the two at the ends summed anew: the same order on every
        // machine, and no pass over the whole window on one thread.
        if (bins_.size() != kept) {
            const std::size_t front = static_cast<std::size_t>(lo_ - kept_lo), end = front + bins_.size();
            Compensated total;
            for (std::size_t q = 0; q < chunks; ++q) {
                const std::size_t a = q * chunk, b = std::min(kept, a + chunk);
                const std::size_t from = std::max(a, front), to = std::min(b, end);
                if (from >= to)
                    continue;
                if (from == a && to == b) {
                    total.merge(chunk_sum_[q]);
                    continue;
                }
                Compensated part;
                for (std::size_t t = from; t < to; ++t)
                    part.add(bins_[t - front]);
                total.merge(part);
            }
            total_ = total.value();
            total_chain_ = g_ + chain_of(static_cast<double>(kept + lanes * chunks));
        }
    }
}

void Pass::finish()
{
    // The bins left lie within [K_least, K_most): each threshold's share
    // is a sum of the top ones.
    const std::size_t t = in_.lower.size();
    std::vector<Point> points;
    for (std::size_t j = 0; j < t; ++j) {
        points.push_back({in_.lower[j], false, j});
        points.push_back({K_up_[j], true, j});
    }
    std::stable_sort(points.begin(), points.end(), [](const Point &a, const Point &b) { return a.K > b.K; });
    std::vector<Scaled> slack(t, scaled_zero);
    for (std::size_t x = 0; x < t; ++x)
        slack[up_order_[x]] = slack_[x];
    result_.lower.assign(t, scaled_zero);
    result_.upper.assign(t, scaled_zero);
    // Sums of the top bins, each compensated: sums land among the
    // subnormals only exactly.
    Compensated sum;
    int64_t s = lo_ + static_cast<int64_t>(bins_.size());
    std::size_t summed = 0;
    for (const Point &p : points) {
        const int64_t from = std::max(p.K, lo_);
        for (; s > from; ++summed) {
            --s;
            sum.add(bins_[static_cast<std::size_t>(s - lo_)]);
            poll(summed);
        }
        const double running = sum.value();
        const double chain = g_ + chain_of(static_cast<double>(summed));
        if (p.upper) {
            const Scaled m = plus<Up>(sure_hi_, certified<Up>(running, chain));
            result_.upper[p.threshold] = plus<Up>(plus<Up>(m, high_), slack[p.threshold]);
        } else {
            result_.lower[p.threshold] = plus<Down>(sure_lo_, running > 0 ? certified<Down>(running, chain) : scaled_zero);
        }
    }
    // What the weights rounded down for the upper bound may leave out.
    for (Scaled &m : result_.upper)
        m = plus<Up>(m, weight_slack_);
}

PassResult Pass::run()
{
    prepare();
    bins_.reset(1, in_.most_bins);
    bins_[0] = std::ldexp(1.0, 600);
    total_ = largest_ = bins_[0];
    total_chain_ = 0;
    lo_ = 0;
    for (std::size_t k = 0; k < n_; ++k) {
        level(k);
        if (result_.stopped)
            return result_;
        jobs_.advance(1);
    }
    finish();
    return result_;
}

PassResult run_pass(const PassInput &in, Jobs &jobs) { return Pass(in, jobs).run(); }

}
