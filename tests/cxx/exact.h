// Exact sums of products of doubles, as big dyadic rationals, for checking error bounds.
#ifndef TARVOLO_TESTS_CXX_EXACT_H
#define TARVOLO_TESTS_CXX_EXACT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// A signed integer times 2^-scale, for a fixed scale: every product of up
// to `factors` finite doubles is such a number exactly when scale is
// 1127 factors.  The integer is a magnitude in base 2^32 and a sign.
class Exact {
public:
    explicit Exact(int factors) : scale_(1127 * static_cast<int64_t>(factors)) {}

    // The exact product of finite doubles (at most `factors` of them): each is an
    // integer below 2^53 times 2^e with e at least -1126.
    static Exact product(int factors, const std::vector<double> &xs)
    {
        Exact r(factors);
        r.digits_ = {1};
        int64_t exponent = 0;
        for (double x : xs) {
            if (x == 0)
                return Exact(factors);
            int e;
            const double f = std::frexp(std::fabs(x), &e);  // f in [0.5, 1)
            const uint64_t m = static_cast<uint64_t>(std::ldexp(f, 53));
            r.multiply(m);
            exponent += e - 53;
            r.negative_ = r.negative_ != (x < 0);
        }
        r.shift_left(exponent + r.scale_);
        return r;
    }

    // A double, exactly.
    static Exact of(int factors, double x) { return product(factors, {x}); }

    Exact operator+(const Exact &o) const
    {
        if (negative_ == o.negative_)
            return with(add(digits_, o.digits_), negative_);
        if (less(digits_, o.digits_))
            return with(subtract(o.digits_, digits_), o.negative_);
        return with(subtract(digits_, o.digits_), negative_);
    }
    Exact operator-(const Exact &o) const
    {
        Exact minus = o;
        minus.negative_ = !o.negative_;
        return *this + minus;
    }
    Exact magnitude() const { return with(digits_, false); }
    // Times a small integer.
    Exact times(uint32_t k) const
    {
        Exact r = *this;
        r.multiply(k);
        return r;
    }
    // |this| <= |o| scaled down by 2^k, compared exactly: |this| 2^k <= |o|.
    bool at_most_times_two_to(const Exact &o, int k) const
    {
        Exact a = magnitude(), b = o.magnitude();
        if (k >= 0)
            a.shift_left(k);
        else
            b.shift_left(-k);
        return !less(b.digits_, a.digits_);
    }
    // |this| <= |o| (of the same scale), compared in place: what the brute
    // force asks of every combination at every threshold.
    bool magnitude_at_most(const Exact &o) const { return !less(o.digits_, digits_); }
    // The nearest double, roughly (from the leading 96 bits).
    double approximate() const
    {
        const std::size_t k = digits_.size(), from = k > 3 ? k - 3 : 0;
        double v = 0;
        for (std::size_t i = k; i-- > from;)
            v = v * 4294967296.0 + digits_[i];
        v = std::ldexp(v, static_cast<int>(32 * static_cast<int64_t>(from) - scale_));
        return negative_ ? -v : v;
    }

private:
    using Digits = std::vector<uint32_t>;

    Exact with(Digits d, bool negative) const
    {
        Exact r(0);
        r.scale_ = scale_;
        while (!d.empty() && d.back() == 0)
            d.pop_back();
        r.digits_ = std::move(d);
        r.negative_ = negative && !r.digits_.empty();
        return r;
    }
    void multiply(uint64_t m)
    {
        // m below 2^64: in two halves.
        multiply32(static_cast<uint32_t>(m >> 32), static_cast<uint32_t>(m));
    }
    void multiply32(uint32_t hi, uint32_t lo)
    {
        Digits out(digits_.size() + 2, 0);
        for (std::size_t i = 0; i < digits_.size(); ++i) {
            uint64_t carry = 0;
            for (std::size_t j = 0; j < 2; ++j) {
                const uint64_t f = j == 0 ? lo : hi;
                const uint64_t t = static_cast<uint64_t>(digits_[i]) * f + out[i + j] + carry;
                out[i + j] = static_cast<uint32_t>(t);
                carry = t >> 32;
            }
            for (std::size_t k = i + 2; carry; ++k) {
                const uint64_t t = static_cast<uint64_t>(out[k]) + carry;
                out[k] = static_cast<uint32_t>(t);
                carry = t >> 32;
            }
        }
        while (!out.empty() && out.back() == 0)
            out.pop_back();
        digits_ = out;
    }
    void shift_left(int64_t bits)
    {
        if (digits_.empty())
            return;
        const std::size_t words = static_cast<std::size_t>(bits / 32);
        const int rest = static_cast<int>(bits % 32);
        Digits out(words, 0);
        uint32_t carry = 0;
        for (uint32_t d : digits_) {
            out.push_back(rest ? (d << rest) | carry : d);
            carry = rest ? d >> (32 - rest) : 0;
        }
        if (carry)
            out.push_back(carry);
        digits_ = out;
    }
    static bool less(const Digits &a, const Digits &b)
    {
        if (a.size() != b.size())
            return a.size() < b.size();
        for (std::size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i])
                return a[i] < b[i];
        return false;
    }
    static Digits add(const Digits &a, const Digits &b)
    {
        Digits out(std::max(a.size(), b.size()) + 1, 0);
        uint64_t carry = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const uint64_t t = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
            out[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        return out;
    }
    // a - b for a >= b.
    static Digits subtract(const Digits &a, const Digits &b)
    {
        Digits out(a.size(), 0);
        int64_t borrow = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            int64_t t = static_cast<int64_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
            borrow = t < 0;
            if (t < 0)
                t += int64_t{1} << 32;
            out[i] = static_cast<uint32_t>(t);
        }
        return out;
    }

    int64_t scale_;
    Digits digits_;
    bool negative_ = false;
};

#endif
