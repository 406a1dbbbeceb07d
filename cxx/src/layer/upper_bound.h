// Upper bounds of products of non-negative doubles, exact in integer arithmetic and free of overflow.
#ifndef TARVOLO_CXX_UPPER_BOUND_H
#define TARVOLO_CXX_UPPER_BOUND_H

#include <cstdint>

namespace tarvolo::detail {

// A non-negative number m * 2^e with a 64-bit mantissa (top bit set unless
// the number is 0) and an exponent that cannot overflow.  Every operation
// rounds up, so a chain of them bounds the exact result from above.  The
// arithmetic is integer arithmetic: it gives the same bits in every
// floating-point rounding mode.
class UpperBound {
public:
    static UpperBound zero() { return {0, 0}; }
    // v finite and not negative: exact.
    static UpperBound of(double v);
    // 1 + n * 2^-48, for n below 2^47.
    static UpperBound one_plus(uint64_t n);

    bool is_zero() const { return mantissa_ == 0; }
    UpperBound times(const UpperBound &other) const;
    UpperBound times_power_of_two(int64_t k) const;
    // Whether the number is at least 2^k.
    bool at_least_power_of_two(int64_t k) const;
    // The smaller of the two.
    static UpperBound smaller(const UpperBound &a, const UpperBound &b);
    UpperBound plus_power_of_two(int64_t k) const;
    // The most that rounding the number to the nearest double can give:
    // (1 + 2^-53) times it when it is normal, and in the subnormal range
    // the number plus half the least subnormal, or twice it, whichever is
    // less (what lies below half the least subnormal rounds to 0).
    UpperBound rounded_to_nearest() const;
    // log2 of the number, roughly; -inf for 0.
    double log2() const;
    // The least double at or above the number: +inf beyond the largest
    // finite double, and the least normal double for anything below it.
    double to_double_up() const;

private:
    UpperBound(uint64_t m, int64_t e) : mantissa_(m), exponent_(e) {}
    uint64_t mantissa_;
    int64_t exponent_;
};

}

#endif
