// A pass's state and its steps, shared by the files of the pass: the levels on the grid, the window, the sure and dropped masses, the Chernoff factors.
#ifndef TARVOLO_CXX_BOUNDS_PASS_STATE_H
#define TARVOLO_CXX_BOUNDS_PASS_STATE_H

#include <cstdint>
#include <limits>
#include <vector>

#include "bounds/grid.h"
#include "bounds/kernel.h"
#include "bounds/pass.h"
#include "bounds/sums.h"
#include "bounds/window.h"
#include "layer/jobs.h"
#include "layer/scaled.h"
#include "layer/tuning.h"

namespace tarvolo::detail::bounds {

constexpr int64_t far = int64_t{1} << 62;
constexpr double infinity = std::numeric_limits<double>::infinity();

inline int64_t sat(int64_t a, int64_t b)
{
    // a and b within [-far, far]: their sum lies in [-2^63, 2^63], and
    // fits but for 2^63 itself (far + far), which is beyond far anyway.
    if (a > 0 && b > far - a)
        return far;
    return std::max(-far, std::min(far, a + b));
}

// A level on the grid: its items of finite score merged by index.
struct GridLevel {
    std::vector<int64_t> index;
    std::vector<double> weight;  // rounded down
    double sure_lo, sure_hi;     // items of infinite score
    // What can pass: the finite items, and the sure ones where they pass;
    // and the finite items alone, each rounded down and up.
    Scaled pass_lo, pass_hi, finite_lo, finite_hi;
    int64_t least, most;
    int64_t up;             // e_l: the most any item's rounded-up index lies above its index
    double weight_slack;    // sum of w_hi - w_lo over the level, rounded up
};


// Chernoff parameters for the bins dropped at the bottom (drops.cpp).
constexpr int candidates = 8;
// rho^n for integer n of either sign, rounded up.
Scaled rho_power(double rho, int64_t n);
// The parameter of candidate c on the grid of step 2^-k.
double rho_of(int c, int k);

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
        : in_(in), jobs_(jobs), n_(in.scored->levels.size()), vectors_(widest_available())
    {
    }
    PassResult run();

private:
    void prepare();
    // x^ (in units of 2^E) formed along chains of at most `chain`
    // roundings, as a bound on the exact x in the direction of R (Down
    // or Up).
    template <class R>
    Scaled certified(double x, double chain) const;
    // Adds to the sure masses x^ times what passes of the levels after k.
    void add_sure(double x, double chain, std::size_t k);
    void level(std::size_t k);
    void drop_low(std::size_t k);
    void drop_high(std::size_t k);
    void finish();
    // Adds the absolute errors of `products` products that may have
    // landed among the subnormals: 2^-1074 each, with what the roundings
    // after them make of it.
    void count_ops(double products) { A_ = plus<Up>(A_, times_power_of_two(scaled_mass(products), -1074 - E_)); }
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
    const Vectors vectors_;  // asked once a pass: cpuid is slow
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
    std::vector<Scaled> W_lo_, W_hi_, Z_lo_, Z_hi_;
    std::vector<int64_t> least_, most_;
    std::vector<std::vector<Scaled>> F_;
    double rho_[candidates], log2_rho_[candidates], Q_[candidates];
    std::vector<std::vector<Scaled>> rho_K_;  // rho^(K_up_j - K_up_0), rounded up
    double least_allowance_ = -infinity;
    Scaled weight_slack_ = scaled_zero;
    std::size_t pad_ = 0;

    int64_t lo_ = 0;
    Window bins_, next_;
    // The sum of the bins, and the roundings along its chains.
    double total_ = 0, total_chain_ = 0, largest_ = 0;
    int64_t E_ = 600;
    double g_ = 0;  // roundings along any chain of a bin
    Scaled A_ = scaled_zero;  // absolute error of any sum of the bins, unscaled by E
    Scaled sure_lo_ = scaled_zero, sure_hi_ = scaled_zero;  // passes every threshold
    Scaled high_ = scaled_zero;  // dropped at the top: may pass every threshold
    std::vector<Scaled> slack_;  // dropped at the bottom, per threshold (in up_order_)
    PassResult result_;
    std::vector<Compensated> chunk_sum_;
    std::vector<double> chunk_max_, chunk_tiny_;
};

}

#endif
