// One pass of certified bounds: the levels' weights convolved on a grid of scores rounded one way, with the bins that cannot matter accumulated or dropped.
//
// Bins hold masses in the levels' scaled units times 2^E, E the pass's own
// scale, kept so that the largest bin stays near 2^600: far from overflow
// and far above the subnormals, where rounding errs relatively.  Every
// mass is a sum of products of non-negative numbers formed in
// round-to-nearest; along any chain of g roundings its value x^ lies within
// x (1 +- u)^g, u = 2^-53, of the exact x, but for the absolute errors of
// results that land among the subnormals (2^-1075 each at most), which the
// pass counts in A.  certified() turns x^ into a bound on x.
#include "bounds/pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "layer/log2.h"
#include "layer/tuning.h"

namespace tarvolo::detail::bounds {

namespace {

constexpr int64_t far = int64_t{1} << 62;
constexpr double infinity = std::numeric_limits<double>::infinity();

int64_t sat(int64_t a, int64_t b)
{
    // a and b within [-far, far]: their sum fits and is clamped again.
    return std::max(-far, std::min(far, a + b));
}

Dir other(Dir d) { return d == Dir::up ? Dir::down : Dir::up; }

// A level on the grid: its items of finite score merged by index.
struct GridLevel {
    std::vector<int64_t> index;
    std::vector<double> weight;
    double sure;        // items of infinite score
    Big pass;           // what can pass: the finite items, and the sure ones where they pass
    Big finite_other;   // the finite items rounded the other way
    int64_t least, most;
};

// The grid index of a score bracket: floor(lo 2^k) or ceil(hi 2^k), exact
// (the scaling by 2^k is exact and |score| 2^k < 2^53).
int64_t grid_index(const Item &it, int k, Dir d)
{
    return d == Dir::down ? static_cast<int64_t>(std::floor(std::ldexp(it.z_lo, k)))
                          : static_cast<int64_t>(std::ceil(std::ldexp(it.z_hi, k)));
}

GridLevel grid_level(const Level &level, bool sure_pass, int k, Dir d)
{
    GridLevel g;
    g.sure = d == Dir::down ? level.sure_lo : level.sure_hi;
    double finite = 0, finite_other = 0;
    for (const Item &it : level.finite) {
        const int64_t x = grid_index(it, k, d);
        const double w = d == Dir::down ? it.w_lo : it.w_hi;
        finite = add(finite, w, d);
        finite_other = add(finite_other, d == Dir::down ? it.w_hi : it.w_lo, other(d));
        // Scores are monotone in the table's order, so equal indices are
        // neighbours.
        if (!g.index.empty() && g.index.back() == x) {
            g.weight.back() = add(g.weight.back(), w, d);
        } else {
            g.index.push_back(x);
            g.weight.push_back(w);
        }
    }
    g.pass = Big::of(sure_pass ? add(finite, g.sure, d) : finite);
    g.finite_other = Big::of(finite_other);
    if (g.index.empty()) {
        // No finite score: every combination through the level passes (its
        // sure items pass) or none does.
        g.least = g.most = sure_pass && g.sure > 0 ? far : -far;
    } else {
        g.least = *std::min_element(g.index.begin(), g.index.end());
        g.most = *std::max_element(g.index.begin(), g.index.end());
    }
    return g;
}

// rho^n for integer n of either sign, rounded in direction d.
Big rho_power(double rho, int64_t n, Dir d)
{
    if (n >= 0)
        return power(Big::of(rho), static_cast<uint64_t>(n), d);
    return reciprocal(power(Big::of(rho), static_cast<uint64_t>(-n), other(d)), d);
}

// Chernoff parameters: rho = 1 / (1 + theta h ln 2), about 2^(-theta h),
// for theta from 1/32 to 4 per unit of log2.  Any rho in (0, 1) gives a
// bound: a combination whose grid score s reaches K has rho^(K - s) >= 1.
constexpr int candidates = 8;
double rho_of(int c, int k)
{
    const double theta = std::ldexp(1.0, c - 5);
    return 1 / (1 + std::ldexp(theta, -k) * 0.6931471805599453);
}

// 2^x for a double x, roughly and the same on every machine: 2^floor(x),
// clamped to what a double holds.
double two_to(double x)
{
    if (!(x < 1000))
        return infinity;
    if (!(x > -1100))
        return 0;
    return std::ldexp(1.0, static_cast<int>(std::floor(x)));
}

// Bins in a buffer of their own, with `pad` zeros at either end: dropping
// bins at either end moves nothing, and a convolution may read up to pad
// bins beyond the window without a test.  A new window is left for the
// jobs that fill it to clear.
class Window {
public:
    explicit Window(std::size_t pad = 0) : pad_(pad) {}
    std::size_t size() const { return count_; }
    double &operator[](std::size_t i) { return data_[first_ + i]; }
    double *data() { return data_.get() + first_; }
    void clear() { count_ = 0; }
    void drop_front(std::size_t n)
    {
        std::fill(data(), data() + n, 0.0);
        first_ += n;
        count_ -= n;
    }
    void drop_back(std::size_t n)
    {
        count_ -= n;
        std::fill(data() + count_, data() + count_ + n, 0.0);
    }
    // n bins, uninitialized, between pads of zeros.
    void reset(std::size_t n)
    {
        if (n + 2 * pad_ > capacity_) {
            // Windows grow level by level: room for twice as many, so
            // that the buffer is seldom made anew.
            const std::size_t room = std::max(n + 2 * pad_, 2 * capacity_);
            data_.reset();
            data_.reset(new double[room]);
            capacity_ = room;
        }
        first_ = pad_;
        count_ = n;
        std::fill(data_.get(), data_.get() + pad_, 0.0);
        std::fill(data() + n, data() + n + pad_, 0.0);
    }
    void swap(Window &other)
    {
        data_.swap(other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(first_, other.first_);
        std::swap(count_, other.count_);
        std::swap(pad_, other.pad_);
    }

private:
    std::unique_ptr<double[]> data_;
    std::size_t capacity_ = 0, first_ = 0, count_ = 0, pad_;
};

// out[t] = sum_i src_i[t] w_i for t < len, the terms added from 0 in item
// order: the same operations on SSE2's two lanes as one at a time.
void convolve(double *out, std::size_t len, const double *const *src, const double *w, std::size_t m)
{
    std::size_t t = 0;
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

class Pass {
public:
    Pass(const PassInput &in, Jobs &jobs) : in_(in), jobs_(jobs), n_(in.scored->levels.size()) {}
    PassResult run();

private:
    void prepare();
    // x^ (in units of 2^E) formed along chains of at most `chain`
    // roundings, as a bound on the exact x in the direction of the pass.
    Big certified(double x, int64_t e, double chain, Dir d) const;
    void level(std::size_t k);
    void drop_low(std::size_t k);
    void drop_high(std::size_t k);
    void finish();
    void poll(std::size_t i)
    {
        if ((i & tuning::steps_between_polls) == 0 && !jobs_.poll())
            jobs_.throw_if_stopped();
    }

    const PassInput &in_;
    Jobs &jobs_;
    const std::size_t n_;
    std::vector<GridLevel> levels_;
    // After level k, for the levels after it: what passes of them (W), the
    // mass of their combinations through a sure item that passes (Z), the
    // least and most grid score, and for each Chernoff parameter the
    // product of sum_i w_i rho^-index_i (F).
    std::vector<Big> W_, Z_;
    std::vector<int64_t> least_, most_;
    std::vector<std::vector<Big>> F_;
    double rho_[candidates], log2_rho_[candidates], Q_[candidates];
    std::vector<std::vector<Big>> rho_K_;  // rho^(K_j - K_0), rounded up
    double least_allowance_ = -infinity;
    std::size_t pad_ = 0;

    int64_t lo_ = 0;
    Window bins_, next_;
    double total_ = 0, largest_ = 0;
    int64_t E_ = 600;
    double g_ = 0;  // roundings along any chain of a bin
    Big A_;         // absolute error, unscaled by E
    Big sure_;      // passes every threshold
    Big high_;      // dropped at the top: may pass every threshold (upper pass)
    std::vector<Big> slack_;  // dropped at the bottom, per threshold (upper pass)
    PassResult result_;
    std::vector<double> chunk_sum_, chunk_max_;
};

Big Pass::certified(double x, int64_t e, double chain, Dir d) const
{
    const Big scaled = Big::of(x).times_power_of_two(-e);
    const double rel = chain * 0x1p-52;  // 2 g u covers (1 + u)^g and 1 / (1 - u)^g for g u <= 1/2
    if (d == Dir::up)
        return mul(add(scaled, A_, Dir::up), Big::of(1 + rel), Dir::up);
    if (!(rel < 1))
        return Big{};
    return mul(sub(scaled, A_, Dir::down), Big::of(1 - rel), Dir::down);
}

void Pass::prepare()
{
    const Dir d = in_.dir;
    const bool sure_pass = in_.scored->lower_tail;
    for (const Level &level : in_.scored->levels)
        levels_.push_back(grid_level(level, sure_pass, in_.k, d));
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
    if (widest < static_cast<int64_t>(tuning::most_bound_pad)) {
        pad_ = static_cast<std::size_t>(widest);
        bins_ = Window(pad_);
        next_ = Window(pad_);
    }
    W_.assign(n_, Big{});
    Z_.assign(n_, Big{});
    least_.assign(n_, 0);
    most_.assign(n_, 0);
    F_.assign(candidates, std::vector<Big>(n_));
    Big w = Big::of(1), w_other = Big::of(1);
    std::vector<Big> f(candidates, Big::of(1));
    int64_t least = 0, most = 0;
    for (std::size_t k = n_; k-- > 0;) {
        W_[k] = w;
        // Through a sure item: all that passes less all of finite score.
        Z_[k] = sure_pass ? sub(w, w_other, d) : Big{};
        least_[k] = least;
        most_[k] = most;
        for (int c = 0; c < candidates; ++c)
            F_[c][k] = f[c];
        const GridLevel &g = levels_[k];
        w = mul(w, g.pass, d);
        w_other = mul(w_other, g.finite_other, other(d));
        least = sat(least, g.least);
        most = sat(most, g.most);
        for (int c = 0; c < candidates; ++c) {
            Big level_f;
            for (std::size_t i = 0; i < g.index.size(); ++i)
                level_f = add(level_f, mul(Big::of(g.weight[i]), rho_power(rho_[c], -g.index[i], Dir::up), Dir::up),
                              Dir::up);
            f[c] = mul(f[c], level_f, Dir::up);
        }
        poll(0);
    }
    const std::size_t t = in_.K.size();
    for (double a : in_.allowance)
        least_allowance_ = least_allowance_ == -infinity ? a : std::min(least_allowance_, a);
    rho_K_.assign(candidates, std::vector<Big>(t));
    for (int c = 0; c < candidates; ++c) {
        Q_[c] = infinity;
        for (std::size_t j = 0; j < t; ++j) {
            Q_[c] = std::min(Q_[c], in_.allowance[j] - static_cast<double>(in_.K[j]) * log2_rho_[c]);
            rho_K_[c][j] = rho_power(rho_[c], in_.K[j] - in_.K[0], Dir::up);
        }
    }
    slack_.assign(t, Big{});
}

void Pass::level(std::size_t k)
{
    const GridLevel &g = levels_[k];
    const Dir d = in_.dir;
    const std::size_t n_old = bins_.size();
    const int64_t hi = lo_ + static_cast<int64_t>(n_old) - 1;
    const double chain_total = g_ + static_cast<double>(n_old);
    // Sure items: all that passes below them.
    if (in_.scored->lower_tail && g.sure > 0 && n_old > 0)
        sure_ = add(sure_, mul(certified(total_ * g.sure, E_, chain_total + 1, d), W_[k], d), d);
    // Bins from which every path through the levels below passes every
    // threshold, or fails every one (but through a sure item that passes).
    const int64_t top_cut = sat(in_.K.back(), -least_[k]);
    const int64_t fail_cut = Z_[k].is_zero() ? sat(in_.K.front(), -most_[k]) : -far;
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
                above = above + total_ * g.weight[i];
                continue;
            }
            if (sat(hi, c) < fail_cut)
                continue;
            included.push_back(i);
            if (sat(hi, c) >= top_cut)
                partial.push_back({top_cut - c, i});  // from bin top_cut - c on, within the old bins
        }
        std::sort(partial.begin(), partial.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        double running = 0;
        int64_t s = hi + 1;
        for (const auto &[from, i] : partial) {
            for (; s > from; ++scanned) {
                --s;
                running = running + bins_[static_cast<std::size_t>(s - lo_)];
                poll(scanned);
            }
            above = above + running * g.weight[i];
        }
        if (above > 0)
            sure_ = add(sure_, mul(certified(above, E_, chain_total + static_cast<double>(g.index.size()) + 1, d), W_[k], d), d);
    }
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
        A_ = add(A_, Big::of(static_cast<double>(scanned + 64)).times_power_of_two(-1074 - E_), Dir::up);
        return;
    }
    const std::size_t n_new = static_cast<std::size_t>(nhi - nlo + 1);
    const bool padded = pad_ > 0;
    if (n_new > in_.most_bins) {
        result_.stopped = true;
        return;
    }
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
    next_.reset(n_new);
    const std::size_t chunk = tuning::bound_chunk;
    const std::size_t chunks = (n_new + chunk - 1) / chunk;
    chunk_sum_.assign(chunks, 0);
    chunk_max_.assign(chunks, 0);
    const int64_t old_lo = lo_;
    jobs_.run(chunks, [&](std::size_t q, std::size_t) {
        const int64_t t0 = nlo + static_cast<int64_t>(q * chunk);
        const int64_t t1 = std::min(nhi + 1, t0 + static_cast<int64_t>(chunk));
        double *out = next_.data() + (t0 - nlo);
        const double *old = bins_.data();
        if (padded) {
            std::vector<const double *> src;
            std::vector<double> w;
            for (std::size_t i : included) {
                src.push_back(old + (t0 - g.index[i] - old_lo));
                w.push_back(g.weight[i]);
            }
            convolve(out, static_cast<std::size_t>(t1 - t0), src.data(), w.data(), src.size());
        } else {
            std::fill(out, out + (t1 - t0), 0.0);
            for (std::size_t i : included) {
                const int64_t c = g.index[i];
                const double w = g.weight[i];
                const int64_t a = std::max(t0, old_lo + c), b = std::min(t1 - 1, hi + c);
                if (a > b)
                    continue;
                const double *src = old + (a - c - old_lo);
                double *dst = out + (a - t0);
                const std::size_t len = static_cast<std::size_t>(b - a + 1);
                for (std::size_t t = 0; t < len; ++t)
                    dst[t] = dst[t] + src[t] * w;
            }
        }
        double sum = 0, most = 0;
        const std::size_t len = static_cast<std::size_t>(t1 - t0);
        for (std::size_t t = 0; t < len; ++t) {
            const double v = out[t] * scale;
            out[t] = v;
            sum = sum + v;
            most = std::max(most, v);
        }
        chunk_sum_[q] = sum;
        chunk_max_[q] = most;
        if (!jobs_.poll())
            return;
    });
    const double ops = static_cast<double>(n_new) * static_cast<double>(2 * included.size() + 4) +
                       static_cast<double>(n_old + scanned) * 2 + 64;
    A_ = add(A_, Big::of(ops).times_power_of_two(-1074 - E_), Dir::up);
    bins_.swap(next_);
    lo_ = nlo;
    E_ += delta;
    g_ += static_cast<double>(included.size());
    total_ = 0;
    largest_ = 0;
    for (std::size_t q = 0; q < chunks; ++q) {
        total_ = total_ + chunk_sum_[q];
        largest_ = std::max(largest_, chunk_max_[q]);
    }
    if (k + 1 < n_ && bins_.size() > tuning::least_bins_to_drop && least_allowance_ > -infinity) {
        drop_high(k);
        drop_low(k);
    }
}

void Pass::drop_high(std::size_t k)
{
    // From the top: bins whose whole mass, with all below them passing,
    // fits every threshold's allowance.  The upper pass counts them as
    // passing every threshold; the lower pass leaves them out.
    const double log2_w = W_[k].log2();
    if (W_[k].is_zero())
        return;
    const double limit = two_to(least_allowance_ + static_cast<double>(E_) - log2_w - 1);
    double cum = 0;
    std::size_t dropped = 0;
    const std::size_t n = bins_.size();
    while (dropped < n) {
        const double next = cum + bins_[n - 1 - dropped];
        if (!(next <= limit))
            break;
        cum = next;
        poll(++dropped);
    }
    if (dropped == 0)
        return;
    if (in_.dir == Dir::up)
        high_ = add(high_, mul(certified(cum, E_, g_ + static_cast<double>(dropped), Dir::up), W_[k], Dir::up), Dir::up);
    bins_.drop_back(dropped);
    A_ = add(A_, Big::of(static_cast<double>(dropped) + 8).times_power_of_two(-1074 - E_), Dir::up);
}

void Pass::drop_low(std::size_t k)
{
    // From the bottom: bins whose Chernoff bound of reaching each
    // threshold, R rho^(K_j - cut) F, fits its allowance, for the
    // parameter that drops most.
    const std::size_t n = bins_.size();
    std::size_t best = 0;
    int best_c = 0;
    double best_R = 0, best_M = 0;
    const double log2_z = Z_[k].log2();
    const double zero_limit = Z_[k].is_zero() ? infinity : two_to(least_allowance_ + static_cast<double>(E_) - log2_z - 1);
    std::size_t scanned = 0;
    for (int c = 0; c < candidates; ++c) {
        if (F_[c][k].is_zero())
            continue;
        const double rho = rho_[c];
        // R <= 2^x0 rho^L after L bins, with x0 from the cut at lo_.
        const double x0 = Q_[c] - F_[c][k].log2() + static_cast<double>(E_) + static_cast<double>(lo_) * log2_rho_[c];
        if (!(x0 > -infinity))
            continue;
        double r = 1, R = 0, M = 0;
        double sh = std::floor(std::min(x0, 1e18));
        std::size_t L = 0;
        while (L < n) {
            const double b = bins_[L];
            const double R1 = (R + b) * rho, M1 = M + b;
            r = r * rho;
            if (r < 0x1p-600) {
                r = r * 0x1p600;
                sh = sh - 600;
            }
            const double rhs = sh > 1000 ? infinity : sh < -1100 ? 0 : std::ldexp(r, static_cast<int>(sh));
            if (!(R1 <= rhs) || !(M1 <= zero_limit))
                break;
            R = R1;
            M = M1;
            poll(++scanned);
            ++L;
        }
        if (L > best) {
            best = L;
            best_c = c;
            best_R = R;
            best_M = M;
        }
    }
    if (best == 0)
        return;
    const int64_t cut = lo_ + static_cast<int64_t>(best);
    const double chain = g_ + 2 * static_cast<double>(best) + 2;
    if (in_.dir == Dir::up) {
        const Big R = certified(best_R, E_, chain, Dir::up);
        const Big base = mul(mul(R, rho_power(rho_[best_c], in_.K.front() - cut, Dir::up), Dir::up), F_[best_c][k], Dir::up);
        const Big through_sure = Z_[k].is_zero() ? Big{} : mul(certified(best_M, E_, chain, Dir::up), Z_[k], Dir::up);
        for (std::size_t j = 0; j < slack_.size(); ++j)
            slack_[j] = add(slack_[j], add(mul(base, rho_K_[best_c][j], Dir::up), through_sure, Dir::up), Dir::up);
    } else if (!Z_[k].is_zero()) {
        sure_ = add(sure_, mul(certified(best_M, E_, chain, Dir::down), Z_[k], Dir::down), Dir::down);
    }
    bins_.drop_front(best);
    lo_ = cut;
    A_ = add(A_, Big::of(static_cast<double>(scanned) * 4 + 8).times_power_of_two(-1074 - E_), Dir::up);
}

void Pass::finish()
{
    // The bins left lie within [K_0, K_last): each threshold's share is a
    // sum of the top ones.
    const std::size_t t = in_.K.size();
    const Dir d = in_.dir;
    result_.mass.assign(t, Big{});
    double running = 0;
    int64_t s = lo_ + static_cast<int64_t>(bins_.size());
    std::size_t summed = 0;
    for (std::size_t j = t; j-- > 0;) {
        const int64_t from = std::max(in_.K[j], lo_);
        for (; s > from; ++summed) {
            --s;
            running = running + bins_[static_cast<std::size_t>(s - lo_)];
            poll(summed);
        }
        Big m = add(sure_, running > 0 ? certified(running, E_, g_ + static_cast<double>(summed) + 1, d) : Big{}, d);
        if (d == Dir::up)
            m = add(add(m, high_, Dir::up), slack_[j], Dir::up);
        result_.mass[j] = m;
    }
    if (d == Dir::up) {
        // What the roundings among the subnormals may add to any sum.
        const Big a = add(A_, Big::of(static_cast<double>(summed + 64)).times_power_of_two(-1074 - E_), Dir::up);
        for (Big &m : result_.mass)
            m = add(m, a, Dir::up);
    }
}

PassResult Pass::run()
{
    prepare();
    bins_.reset(1);
    bins_[0] = std::ldexp(1.0, 600);
    total_ = largest_ = bins_[0];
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

}

PassResult run_pass(const PassInput &in, Jobs &jobs) { return Pass(in, jobs).run(); }

}
