// Exact sums of scores: any double, and sums of up to 2^170 of them, as a fixed-point integer, with the roundings read off it.
#ifndef TARVOLO_CXX_SCORES_FIXED_H
#define TARVOLO_CXX_SCORES_FIXED_H

#include <cstdint>
#include <cstring>

namespace tarvolo::detail {

// A signed integer X of `words` 64-bit words in two's complement, little
// end first; as a number, X times 2^least_bit: every finite
// double, and every sum of up to 2^170 of them, exactly.  Only what score
// tables do with their thresholds and level minima, a few times a call.
class Fixed {
public:
    static constexpr int words = 36;
    static constexpr int least_bit = -1100;  // below binary64's least, 2^-1074

    Fixed() { std::memset(w_, 0, sizeof w_); }
    // x exactly, for finite x.
    static Fixed of(double x);
    // The integer n itself (not scaled).
    static Fixed integer(uint64_t n);

    Fixed operator+(const Fixed &o) const;
    Fixed operator-(const Fixed &o) const;
    Fixed operator-() const;
    bool negative() const { return (w_[words - 1] >> 63) != 0; }
    bool is_zero() const;
    int compare(const Fixed &o) const;  // -1, 0, 1

    // The integer shifted: floor(X / 2^s), ceil(X / 2^s), X 2^s (s >= 0),
    // for integers X that the words hold.
    Fixed floor_shift(int s) const;
    Fixed ceil_shift(int s) const { return -((-*this).floor_shift(s)); }
    Fixed shifted_left(int s) const;
    // The bits of X >= 0 (0 for 0).
    int bit_length() const;
    // Word k of the two's complement integer.
    uint64_t word(int k) const { return w_[k]; }
    void set_word(int k, uint64_t v) { w_[k] = v; }
    // X 2^least_bit rounded to the nearest double, ties to even; an infinity of its sign past
    // binary64's range.
    double nearest() const;

private:
    uint64_t w_[words];
};

// X's low 128 bits: X itself where it lies in [0, 2^128).
inline unsigned __int128 low_128(const Fixed &x) { return static_cast<unsigned __int128>(x.word(1)) << 64 | x.word(0); }

}

#endif
