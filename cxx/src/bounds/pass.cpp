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

#include <immintrin.h>

#include "layer/log2.h"
#include "layer/tuning.h"
// The module's own test of whether AVX may run (the layer's sources sit
// beside the module's in every build: CMake's, the Python sdist's, the R
// package's).
#include "../../../src/cpu.h"

namespace tarvolo::detail::bounds {

namespace {

constexpr int64_t far = int64_t{1} << 62;
constexpr double infinity = std::numeric_limits<double>::infinity();

int64_t sat(int64_t a, int64_t b)
{
    // a and b within [-far, far]: their sum lies in [-2^63, 2^63], and
    // fits but for 2^63 itself (far + far), which is beyond far anyway.
    if (a > 0 && b > far - a)
        return far;
    return std::max(-far, std::min(far, a + b));
}

Dir other(Dir d) { return d == Dir::up ? Dir::down : Dir::up; }

// A level on the grid: its items of finite score merged by index.
struct GridLevel {
    std::vector<int64_t> index;
    std::vector<double> weight;  // rounded down
    double sure_lo, sure_hi;     // items of infinite score
    // What can pass: the finite items, and the sure ones where they pass;
    // and the finite items alone, each rounded down and up.
    Big pass_lo, pass_hi, finite_lo, finite_hi;
    int64_t least, most;
    int64_t up;             // e_l: the most any item's rounded-up index lies above its index
    double weight_slack;    // sum of w_hi - w_lo over the level, rounded up
};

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
        finite_lo = add(finite_lo, it.w_lo, Dir::down);
        finite_hi = add(finite_hi, it.w_hi, Dir::up);
        g.weight_slack = add(g.weight_slack, add(it.w_hi, -it.w_lo, Dir::up), Dir::up);
        // Scores are monotone in the table's order, so equal indices are
        // neighbours.
        if (!g.index.empty() && g.index.back() == c) {
            g.weight.back() = add(g.weight.back(), it.w_lo, Dir::down);
        } else {
            g.index.push_back(c);
            g.weight.push_back(it.w_lo);
        }
    }
    g.finite_lo = Big::of(finite_lo);
    g.finite_hi = Big::of(finite_hi);
    g.pass_lo = Big::of(sure_pass ? add(finite_lo, g.sure_lo, Dir::down) : finite_lo);
    g.pass_hi = Big::of(sure_pass ? add(finite_hi, g.sure_hi, Dir::up) : finite_hi);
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
    // n bins, uninitialized, between pads of zeros, in a buffer of at most
    // `most` bins where n and the pads fit there.
    void reset(std::size_t n, std::size_t most)
    {
        if (n + 2 * pad_ > capacity_) {
            // Windows grow level by level: room for twice as many, so
            // that the buffer is seldom made anew, within the most.
            const std::size_t room = std::max(n + 2 * pad_, std::min(2 * capacity_, most));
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

// out[t] = sum_i src_i[t] w_i for t from `t` on, 16 at a time while 16
// remain, on AVX's four lanes: the same operations as one at a time.
// Returns where it stopped.
__attribute__((target("avx"))) std::size_t convolve_avx(double *out, std::size_t t, std::size_t len,
                                                        const double *const *src, const double *w, std::size_t m)
{
    for (; t + 16 <= len; t += 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t i = 0; i < m; ++i) {
            const double *p = src[i] + t;
            const __m256d x = _mm256_set1_pd(w[i]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(p), x));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(p + 4), x));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(p + 8), x));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(p + 12), x));
        }
        _mm256_storeu_pd(out + t, a0);
        _mm256_storeu_pd(out + t + 4, a1);
        _mm256_storeu_pd(out + t + 8, a2);
        _mm256_storeu_pd(out + t + 12, a3);
    }
    return t;
}

// out[t] = sum_i src_i[t] w_i for t < len, the terms added from 0 in item
// order: the same operations on AVX's four lanes (where `avx`) or SSE2's
// two as one at a time, so that the bits do not depend on the processor.
void convolve(double *out, std::size_t len, const double *const *src, const double *w, std::size_t m, bool avx)
{
    std::size_t t = avx ? convolve_avx(out, 0, len, src, w, m) : 0;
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

// 2^floor(x), clamped to what a double holds: for decisions, the same on
// every machine.
double two_to(double x)
{
    if (!(x < 1000))
        return infinity;
    if (!(x > -1100))
        return 0;
    return std::ldexp(1.0, static_cast<int>(std::floor(x)));
}

// A sum of non-negative doubles with the error of each addition kept
// (TwoSum, exact in round-to-nearest, subnormals included): the value s +
// e of n terms lies within S (1 +- u)^chain_of(n) of their exact sum S,
// whatever n, where plain recursive summation would need a chain of n.
// Each error is at most u times a partial sum, so that the errors add to
// at most 2 n u S (n u <= 1/4), and with the lanes' and chunks' own e's
// merged (n counting the merges too: 2n terms at most) to 4 n u S; e, their sum formed in round-to-nearest, errs
// by at most 2 (2n) u times that, 16 n^2 u^2 S; with the last addition
// s + e, a relative error below u (2 + 16 n^2 u).
struct Compensated {
    double s = 0, e = 0;
    void add(double v)
    {
        const double t = s + v, bb = t - s;
        e = e + ((s - (t - bb)) + (v - bb));
        s = t;
    }
    void merge(const Compensated &o)
    {
        add(o.s);
        e = e + o.e;
    }
    double value() const { return std::max(0.0, s + e); }
};

// The lanes of a chunk's sum.
constexpr std::size_t lanes = 4;

// Rounded up: n n rounds once at most (n below 2^50), the scalings are
// exact, and 1 + 2^-50 covers that rounding and the last addition's.
double chain_of(double n) { return 2 + 16 * (n * n * 0x1p-53) * (1 + 0x1p-50); }

// Below this a bin or a sum may hold the errors of products that landed
// among the subnormals, m 2^-1075 for m products, which A counts; above
// it they are below 2^-55 of it (m < 2^52), within one more rounding.
constexpr double least_relative = 0x1p-968;

// Where each threshold's share is read at the end: the grid index, which
// bound and which threshold.
struct Point {
    int64_t K;
    bool upper;
    std::size_t threshold;
};

class Pass {
public:
    Pass(const PassInput &in, Jobs &jobs)
        : in_(in), jobs_(jobs), n_(in.scored->levels.size()), avx_(cpu_has_avx())
    {
    }
    PassResult run();

private:
    void prepare();
    // x^ (in units of 2^E) formed along chains of at most `chain`
    // roundings, as a bound on the exact x in direction d.
    Big certified(double x, double chain, Dir d) const;
    // Adds to the sure masses x^ times what passes of the levels after k.
    void add_sure(double x, double chain, std::size_t k);
    void level(std::size_t k);
    void drop_low(std::size_t k);
    void drop_high(std::size_t k);
    void finish();
    // Adds the absolute errors of `products` products that may have
    // landed among the subnormals: 2^-1074 each, with what the roundings
    // after them make of it.
    void count_ops(double products) { A_ = add(A_, Big::of(products).times_power_of_two(-1074 - E_), Dir::up); }
    // a b for the scalar sums of bins, an absolute error counted where it
    // lands among the subnormals (then no relative one).
    double times(double a, double b)
    {
        const double p = a * b;
        if (p < 0x1p-1022 && a != 0 && b != 0)
            count_ops(1);
        return p;
    }
    void poll(std::size_t i)
    {
        if ((i & tuning::steps_between_polls) == 0 && !jobs_.poll())
            jobs_.throw_if_stopped();
    }

    const PassInput &in_;
    Jobs &jobs_;
    const std::size_t n_;
    const bool avx_;  // asked once a pass: cpuid is slow
    std::vector<GridLevel> levels_;
    // The upper thresholds' indices lowered by sum e_l, ascending, with
    // their thresholds; the least and the most index of all.
    std::vector<int64_t> K_up_;
    std::vector<std::size_t> up_order_;
    int64_t K_least_ = 0, K_most_ = 0;
    // After level k, for the levels after it: what passes of them (W, down
    // and up), the mass of their combinations through a sure item that
    // passes (Z, down and up), the least and most grid score, and for each
    // Chernoff parameter the product of sum_i w_i rho^-index_i (F, up).
    std::vector<Big> W_lo_, W_hi_, Z_lo_, Z_hi_;
    std::vector<int64_t> least_, most_;
    std::vector<std::vector<Big>> F_;
    double rho_[candidates], log2_rho_[candidates], Q_[candidates];
    std::vector<std::vector<Big>> rho_K_;  // rho^(K_up_j - K_up_0), rounded up
    double least_allowance_ = -infinity;
    Big weight_slack_;
    std::size_t pad_ = 0;

    int64_t lo_ = 0;
    Window bins_, next_;
    // The sum of the bins, and the roundings along its chains.
    double total_ = 0, total_chain_ = 0, largest_ = 0;
    int64_t E_ = 600;
    double g_ = 0;  // roundings along any chain of a bin
    Big A_;         // absolute error of any sum of the bins, unscaled by E
    Big sure_lo_, sure_hi_;   // passes every threshold
    Big high_;                // dropped at the top: may pass every threshold
    std::vector<Big> slack_;  // dropped at the bottom, per threshold (in up_order_)
    PassResult result_;
    std::vector<Compensated> chunk_sum_;
    std::vector<double> chunk_max_, chunk_tiny_;
};

Big Pass::certified(double x, double chain, Dir d) const
{
    // x^ = x~ + a: x~ within x (1 +- u)^chain, and a, the absolute errors
    // below, at most A, times the roundings after them (1 + rel at most).
    const Big scaled = Big::of(x).times_power_of_two(-E_);
    const double rel = chain * 0x1p-52;  // 2 g u covers (1 + u)^g and 1 / (1 - u)^g for g u <= 1/2
    const Big a = A_.is_zero() ? A_ : mul(A_, Big::of(add(1.0, rel, Dir::up)), Dir::up);
    if (d == Dir::up)
        return mul(add(scaled, a, Dir::up), Big::of(add(1.0, rel, Dir::up)), Dir::up);
    if (!(rel < 1))
        return Big{};
    return mul(sub(scaled, a, Dir::down), Big::of(add(1.0, -rel, Dir::down)), Dir::down);
}

void Pass::add_sure(double x, double chain, std::size_t k)
{
    // Even a sum computed as 0 may stand for up to A.
    if (x > 0)
        sure_lo_ = add(sure_lo_, mul(certified(x, chain, Dir::down), W_lo_[k], Dir::down), Dir::down);
    sure_hi_ = add(sure_hi_, mul(certified(x, chain, Dir::up), W_hi_[k], Dir::up), Dir::up);
}

void Pass::prepare()
{
    const bool sure_pass = in_.scored->lower_tail;
    for (const Level &level : in_.scored->levels)
        levels_.push_back(grid_level(level, sure_pass, in_.k));
    int64_t shift = 0;
    for (const GridLevel &g : levels_) {
        shift = sat(shift, g.up);
        weight_slack_ = add(weight_slack_, Big::of(g.weight_slack), Dir::up);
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
    W_lo_.assign(n_, Big{});
    W_hi_.assign(n_, Big{});
    Z_lo_.assign(n_, Big{});
    Z_hi_.assign(n_, Big{});
    least_.assign(n_, 0);
    most_.assign(n_, 0);
    F_.assign(candidates, std::vector<Big>(n_));
    Big w_lo = Big::of(1), w_hi = w_lo, f_lo = w_lo, f_hi = w_lo;
    std::vector<Big> f(candidates, Big::of(1));
    int64_t least = 0, most = 0;
    for (std::size_t k = n_; k-- > 0;) {
        W_lo_[k] = w_lo;
        W_hi_[k] = w_hi;
        // Through a sure item: all that passes less all of finite score.
        if (sure_pass) {
            Z_lo_[k] = sub(w_lo, f_hi, Dir::down);
            Z_hi_[k] = sub(w_hi, f_lo, Dir::up);
        }
        least_[k] = least;
        most_[k] = most;
        for (int c = 0; c < candidates; ++c)
            F_[c][k] = f[c];
        const GridLevel &g = levels_[k];
        w_lo = mul(w_lo, g.pass_lo, Dir::down);
        w_hi = mul(w_hi, g.pass_hi, Dir::up);
        f_lo = mul(f_lo, g.finite_lo, Dir::down);
        f_hi = mul(f_hi, g.finite_hi, Dir::up);
        least = sat(least, g.least);
        most = sat(most, g.most);
        for (int c = 0; c < candidates; ++c) {
            // The convolution's weights are rounded down; the upper pass's
            // would be rounded up, which weight_slack_ covers.
            Big level_f;
            for (std::size_t i = 0; i < g.index.size(); ++i)
                level_f = add(level_f, mul(Big::of(g.weight[i]), rho_power(rho_[c], -g.index[i], Dir::up), Dir::up),
                              Dir::up);
            f[c] = mul(f[c], level_f, Dir::up);
        }
        poll(0);
    }
    for (double a : in_.allowance)
        least_allowance_ = least_allowance_ == -infinity ? a : std::min(least_allowance_, a);
    rho_K_.assign(candidates, std::vector<Big>(t));
    for (int c = 0; c < candidates; ++c) {
        Q_[c] = infinity;
        for (std::size_t x = 0; x < t; ++x) {
            const std::size_t j = up_order_[x];
            Q_[c] = std::min(Q_[c], in_.allowance[j] - static_cast<double>(K_up_[j]) * log2_rho_[c]);
            rho_K_[c][x] = rho_power(rho_[c], K_up_[j] - K_up_[up_order_[0]], Dir::up);
        }
    }
    slack_.assign(t, Big{});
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
        sure_hi_ = add(sure_hi_, mul(certified(times(total_, g.sure_hi - g.sure_lo), chain_total + 2, Dir::up), W_hi_[k], Dir::up), Dir::up);
    // Bins from which every path through the levels below passes every
    // threshold, or fails every one (but through a sure item that passes).
    const int64_t top_cut = sat(K_most_, -least_[k]);
    const int64_t fail_cut = Z_hi_[k].is_zero() ? sat(K_least_, -most_[k]) : -far;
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
    A_ = mul(A_, mul(g.pass_hi, Big::of(add(1.0, carried, Dir::up)), Dir::up), Dir::up);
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
            convolve(out, static_cast<std::size_t>(t1 - t0), src.data(), w.data(), src.size(), avx_);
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
        // Four lanes, bin t in lane t mod 4, merged in order: chains a
        // quarter as long, and the same operations on every processor.  A
        // bin below least_relative before scaling may carry its products'
        // absolute errors; scaling by 2^delta is exact.
        Compensated lane[lanes];
        double most[lanes] = {};
        std::size_t tiny = 0;
        const std::size_t len = static_cast<std::size_t>(t1 - t0);
        std::size_t t = 0;
#ifdef __SSE2__
        // Lanes 0, 1 and 2, 3 in two registers: the same operations.
        {
            const __m128d limit = _mm_set1_pd(least_relative), by = _mm_set1_pd(scale);
            __m128d s[2] = {_mm_setzero_pd(), _mm_setzero_pd()}, e[2] = {s[0], s[1]}, m[2] = {s[0], s[1]};
            for (; t + lanes <= len; t += lanes) {
                for (int h = 0; h < 2; ++h) {
                    const __m128d x = _mm_loadu_pd(out + t + 2 * h);
                    tiny += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_pd(_mm_cmplt_pd(x, limit))));
                    const __m128d v = _mm_mul_pd(x, by);
                    _mm_storeu_pd(out + t + 2 * h, v);
                    const __m128d sum = _mm_add_pd(s[h], v), bb = _mm_sub_pd(sum, s[h]);
                    e[h] = _mm_add_pd(e[h], _mm_add_pd(_mm_sub_pd(s[h], _mm_sub_pd(sum, bb)), _mm_sub_pd(v, bb)));
                    s[h] = sum;
                    m[h] = _mm_max_pd(m[h], v);
                }
            }
            for (int h = 0; h < 2; ++h) {
                double sv[2], ev[2], mv[2];
                _mm_storeu_pd(sv, s[h]);
                _mm_storeu_pd(ev, e[h]);
                _mm_storeu_pd(mv, m[h]);
                for (int j = 0; j < 2; ++j) {
                    lane[2 * h + j].s = sv[j];
                    lane[2 * h + j].e = ev[j];
                    most[2 * h + j] = mv[j];
                }
            }
        }
#endif
        for (; t + lanes <= len; t += lanes) {
            for (std::size_t j = 0; j < lanes; ++j) {
                tiny += out[t + j] < least_relative;
                const double v = out[t + j] * scale;
                out[t + j] = v;
                lane[j].add(v);
                most[j] = std::max(most[j], v);
            }
        }
        for (; t < len; ++t) {
            tiny += out[t] < least_relative;
            const double v = out[t] * scale;
            out[t] = v;
            lane[0].add(v);
            most[0] = std::max(most[0], v);
        }
        for (std::size_t j = 1; j < lanes; ++j) {
            lane[0].merge(lane[j]);
            most[0] = std::max(most[0], most[j]);
        }
        chunk_sum_[q] = lane[0];
        chunk_max_[q] = most[0];
        chunk_tiny_[q] = static_cast<double>(tiny);
    });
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

void Pass::drop_high(std::size_t k)
{
    // From the top: bins whose whole mass, with all below them passing,
    // fits every threshold's allowance.  The upper bound counts them as
    // passing every threshold; the lower bound leaves them out.
    if (W_hi_[k].is_zero())
        return;
    const double limit = two_to(least_allowance_ + static_cast<double>(E_) - W_hi_[k].log2() - 1);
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
    high_ = add(high_, mul(certified(cum, g_ + static_cast<double>(dropped), Dir::up), W_hi_[k], Dir::up), Dir::up);
    bins_.drop_back(dropped);
}

void Pass::drop_low(std::size_t k)
{
    // From the bottom: bins whose Chernoff bound of reaching each upper
    // threshold, R rho^(K_j - cut) F, fits its allowance, for the
    // parameter that drops most.  R = sum_s bin_s rho^(cut - s).
    const std::size_t n = bins_.size();
    std::size_t best = 0;
    int best_c = 0;
    double best_R = 0, best_M = 0, best_tiny = 0;
    const double zero_limit =
        Z_hi_[k].is_zero() ? infinity : two_to(least_allowance_ + static_cast<double>(E_) - Z_hi_[k].log2() - 1);
    std::size_t scanned = 0;
    for (int c = 0; c < candidates; ++c) {
        if (F_[c][k].is_zero())
            continue;
        const double rho = rho_[c];
        // R <= 2^x0 rho^L after L bins, with x0 for the cut at lo_.
        const double x0 =
            Q_[c] - F_[c][k].log2() + static_cast<double>(E_) + static_cast<double>(lo_) * log2_rho_[c];
        if (!(x0 > -infinity))
            continue;
        double r = 1, R = 0, M = 0, tiny = 0;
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
            tiny += R1 < 0x1p-1022 ? 1 : 0;  // a product that may have landed among the subnormals
            poll(++scanned);
            ++L;
        }
        if (L > best) {
            best = L;
            best_c = c;
            best_R = R;
            best_M = M;
            best_tiny = tiny;
        }
    }
    if (best == 0)
        return;
    const int64_t cut = lo_ + static_cast<int64_t>(best);
    const double chain = g_ + 2 * static_cast<double>(best) + 2;
    // R's products (R + b) rho that landed among the subnormals err by
    // 2^-1075 each, with what the steps after them make of it (rho < 1, a
    // factor below 2 from the sums), for the upper bound alone.
    const Big R = add(certified(best_R, chain, Dir::up), Big::of(best_tiny).times_power_of_two(-1074 - E_), Dir::up);
    const Big base =
        mul(mul(R, rho_power(rho_[best_c], K_up_[up_order_[0]] - cut, Dir::up), Dir::up), F_[best_c][k], Dir::up);
    const Big through_sure = Z_hi_[k].is_zero() ? Big{} : mul(certified(best_M, chain, Dir::up), Z_hi_[k], Dir::up);
    for (std::size_t x = 0; x < slack_.size(); ++x)
        slack_[x] = add(slack_[x], add(mul(base, rho_K_[best_c][x], Dir::up), through_sure, Dir::up), Dir::up);
    if (!Z_lo_[k].is_zero())
        sure_lo_ = add(sure_lo_, mul(certified(best_M, chain, Dir::down), Z_lo_[k], Dir::down), Dir::down);
    bins_.drop_front(best);
    lo_ = cut;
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
    std::vector<Big> slack(t);
    for (std::size_t x = 0; x < t; ++x)
        slack[up_order_[x]] = slack_[x];
    result_.lower.assign(t, Big{});
    result_.upper.assign(t, Big{});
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
            const Big m = add(sure_hi_, certified(running, chain, Dir::up), Dir::up);
            result_.upper[p.threshold] = add(add(m, high_, Dir::up), slack[p.threshold], Dir::up);
        } else {
            result_.lower[p.threshold] = add(sure_lo_, running > 0 ? certified(running, chain, Dir::down) : Big{}, Dir::down);
        }
    }
    // What the weights rounded down for the upper bound may leave out.
    for (Big &m : result_.upper)
        m = add(m, weight_slack_, Dir::up);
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

}

PassResult run_pass(const PassInput &in, Jobs &jobs) { return Pass(in, jobs).run(); }

}
