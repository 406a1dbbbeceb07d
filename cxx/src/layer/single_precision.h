// The single-precision test, and what it passes of a built table's products: the one place both are written.
#ifndef TARVOLO_CXX_SINGLE_PRECISION_H
#define TARVOLO_CXX_SINGLE_PRECISION_H

namespace tarvolo::detail {

// The test as the module makes it: both sides rounded to binary32 on their
// own, the left one passing where it is at least the threshold's; a NaN on
// either side fails.
inline bool passes(double lhs, float threshold) { return static_cast<float>(lhs) >= threshold; }

// What the test against a threshold passes of the value products of a
// built table (finite and not negative): nothing (a NaN threshold),
// everything (a threshold that rounds to 0 or below), or the products from
// `least` on.  Rounding is monotone, so the products that pass are those
// at or above the least double whose binary32 rounding reaches the
// threshold's.  In round-to-nearest.
struct Boundary {
    enum Kind { nothing, everything, from } kind;
    double least;
};
Boundary boundary_of(double threshold);

}

#endif
