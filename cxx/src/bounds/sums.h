// Compensated sums of non-negative doubles, and the chains of roundings that bound their error.
#ifndef TARVOLO_CXX_BOUNDS_SUMS_H
#define TARVOLO_CXX_BOUNDS_SUMS_H

#include <algorithm>
#include <cstddef>

namespace tarvolo::detail::bounds {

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
inline double chain_of(double n) { return 2 + 16 * (n * n * 0x1p-53) * (1 + 0x1p-50); }

}

#endif
