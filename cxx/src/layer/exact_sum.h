// Exact sums of doubles and of products of two doubles, in fixed point over the whole range of such products.
#ifndef TARVOLO_CXX_EXACT_SUM_H
#define TARVOLO_CXX_EXACT_SUM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvolo::detail {

// An exact sum of doubles and of products of two doubles: a fixed-point
// number wide enough for every such product, so that partial sums made
// anywhere, in any order, add up to the same bits.  Infinities and NaNs
// are carried as binary64 would carry them through a sum.
class ExactSum {
public:
    ExactSum();
    void add(double x);
    void add_product(double a, double b);
    // a times the double-double hi + lo (|lo| at most half an ulp of hi).
    void add_product(double a, double hi, double lo);
    // a (hi + lo) 2^power_of_two, for sums whose parts lie beyond binary64's
    // range.  A term beyond the number's range counts as an infinity of its
    // sign; bits below its least, 2^-2176, are dropped.
    void add_scaled_product(double a, double hi, double lo, int64_t power_of_two);
    void add(const ExactSum &other);
    // The sum rounded to the nearest double, ties to even.
    double value() const { return value_times_power_of_two(0); }
    // The sum times 2^k rounded to the nearest double, ties to even.
    double value_times_power_of_two(int64_t k) const;
    // floor(log2 |sum|) for a finite sum other than 0 (0 for the others).
    int64_t exponent() const;
    // A portable image (little-endian 64-bit words), and back; from_bytes
    // throws input_error for bytes that are not such an image.
    std::vector<unsigned char> to_bytes() const;
    static ExactSum from_bytes(const unsigned char *bytes, std::size_t size);

    // Bit positions: the least is that of the product of two least
    // subnormals, 2^-2148; 32 bits a limb.
    static constexpr int least_bit = -2176;
    static constexpr std::size_t limbs = 136;
    // An image's first word: "10msvrat", its tag and version.
    static constexpr uint64_t image_tag = 0x74617276736d3031u;

private:
    // (hi 2^64 + lo) 2^exponent, an integer of at most 106 bits; exponent
    // within the number's range (see add_scaled_product for any exponent).
    void add_scaled(uint64_t hi, uint64_t lo, int exponent, bool negative);
    // a b 2^k for finite a and b, with any k.
    void add_product_in_range(double a, double b, int64_t k);
    // The magnitude carried, with its sign and its highest limb: what
    // value and exponent read.
    ExactSum magnitude(bool &negative, std::size_t &top) const;
    // Makes limbs [first, end) part of the number, those new to it 0.
    void cover(std::size_t first, std::size_t end);
    void carry();
    // limb k holds a signed multiple of 2^(least_bit + 32 k).  Only limbs
    // low_ .. high_-1 are part of the number (the others are 0, whatever
    // they hold); below carry() each is in [0, 2^32) but the highest.
    int64_t limb_[limbs];
    std::size_t low_ = limbs, high_ = limbs;
    uint32_t pending_ = 0;  // additions since the last carry()
    bool nan_ = false, plus_infinity_ = false, minus_infinity_ = false;
};

}

#endif
