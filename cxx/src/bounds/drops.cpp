// Which bins a pass drops, and what they leave in the bounds: at the top, their whole mass as passing every threshold; at the bottom, a Chernoff bound on what of them may pass.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bounds/pass_state.h"

namespace tarvolo::detail::bounds {

// rho^n for integer n of either sign, rounded up: rho^-n as 1 over
// rho^|n| rounded down.
Scaled rho_power(double rho, int64_t n)
{
    if (n >= 0)
        return power<Up>(scaled_mass(rho), static_cast<uint64_t>(n));
    return divided<Up>(scaled_one, power<Down>(scaled_mass(rho), static_cast<uint64_t>(-n)));
}

// Chernoff parameters: rho = 1 / (1 + theta h ln 2), about 2^(-theta h),
// for theta from 1/32 to 4 per unit of log2.  Any rho in (0, 1) gives a
// bound: a combination whose grid score s reaches K has rho^(K - s) >= 1.
double rho_of(int c, int k)
{
    const double theta = std::ldexp(1.0, c - 5);
    return 1 / (1 + std::ldexp(theta, -k) * 0.6931471805599453);
}

namespace {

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

}

void Pass::drop_high(std::size_t k)
{
    // From the top: bins whose whole mass, with all below them passing,
    // fits every threshold's allowance.  The upper bound counts them as
    // passing every threshold; the lower bound leaves them out.
    if (W_hi_[k].m == 0)
        return;
    const double limit = two_to(least_allowance_ + static_cast<double>(E_) - log2_of(W_hi_[k]) - 1);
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
    high_ = plus<Up>(high_, detail::times<Up>(certified<Up>(cum, g_ + static_cast<double>(dropped)), W_hi_[k]));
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
        Z_hi_[k].m == 0 ? infinity : two_to(least_allowance_ + static_cast<double>(E_) - log2_of(Z_hi_[k]) - 1);
    std::size_t scanned = 0;
    for (int c = 0; c < candidates; ++c) {
        if (F_[c][k].m == 0)
            continue;
        const double rho = rho_[c];
        // R <= 2^x0 rho^L after L bins, with x0 for the cut at lo_.
        const double x0 =
            Q_[c] - log2_of(F_[c][k]) + static_cast<double>(E_) + static_cast<double>(lo_) * log2_rho_[c];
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
    const Scaled R = plus<Up>(certified<Up>(best_R, chain), times_power_of_two(scaled_mass(best_tiny), -1074 - E_));
    const Scaled base = detail::times<Up>(detail::times<Up>(R, rho_power(rho_[best_c], K_up_[up_order_[0]] - cut)), F_[best_c][k]);
    const Scaled through_sure = Z_hi_[k].m == 0 ? scaled_zero : detail::times<Up>(certified<Up>(best_M, chain), Z_hi_[k]);
    for (std::size_t x = 0; x < slack_.size(); ++x)
        slack_[x] = plus<Up>(slack_[x], plus<Up>(detail::times<Up>(base, rho_K_[best_c][x]), through_sure));
    if (Z_lo_[k].m != 0)
        sure_lo_ = plus<Down>(sure_lo_, detail::times<Down>(certified<Down>(best_M, chain), Z_lo_[k]));
    bins_.drop_front(best);
    lo_ = cut;
}

}
