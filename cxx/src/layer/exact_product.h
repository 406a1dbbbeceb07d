// Exact products of doubles: non-negative dyadic numbers of any length, compared exactly.
#ifndef TARVOLO_CXX_EXACT_PRODUCT_H
#define TARVOLO_CXX_EXACT_PRODUCT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer/bytes.h"

namespace tarvolo::detail {

// m 2^e for a non-negative integer m, held in 32-bit limbs (least first,
// m odd unless it is 0), and an exponent that cannot overflow: the exact
// product of any number of finite non-negative doubles.  Each factor
// lengthens m by at most 53 bits.
class ExactProduct {
public:
    // 1: the product of no factors.
    ExactProduct() : limbs_{1}, exponent_(0) {}
    // v, finite and not negative (-0.0 is 0), exactly.
    static ExactProduct of(double v);

    bool is_zero() const { return limbs_.empty(); }
    // This times v, exactly: v finite and not negative.
    void times(double v);
    ExactProduct operator*(double v) const
    {
        ExactProduct p = *this;
        p.times(v);
        return p;
    }
    // -1, 0 or 1 as this is below, equal to or above the other.
    int compare(const ExactProduct &other) const;
    // The same against any double but NaN: negative ones and -inf lie below
    // every product, +inf above.
    int compare(double t) const;
    bool operator==(const ExactProduct &other) const { return limbs_ == other.limbs_ && exponent_ == other.exponent_; }
    // The nearest double, ties to even: +inf beyond the largest, 0 below
    // half the least subnormal.
    double nearest() const;
    // log2 of the number, within a few units of 2^-52 of it; -inf for 0.
    double log2() const;
    // The number as m' 2^e' with m' in [1, 2) rounded to nearest (within
    // 2^-53 of it relatively): for bounds that leave binary64's range.
    void normalized(double &mantissa, int64_t &exponent) const;

    std::size_t limbs() const { return limbs_.size(); }
    void write(ByteWriter &out) const;
    static ExactProduct read(ByteReader &in);

private:
    void normalize();
    // The bit length of m.
    int64_t bits() const;
    std::vector<uint32_t> limbs_;
    int64_t exponent_;
};

}

#endif
