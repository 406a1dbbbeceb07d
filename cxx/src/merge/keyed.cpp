// Merge's exact products as exponents over a coprime basis: the basis, each item's delta, and a last key's product.
#include "merge/keyed.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarvolo::detail {

namespace {

// Odd numbers above 1 split into pairwise coprime ones whose products
// they are: a and b with a common divisor g become a/g, g and b/g (1s
// dropped), which lowers the sum of their logarithms, until none share
// one.  Empty where more than `most` remain.
std::vector<uint64_t> coprime_basis(std::vector<uint64_t> numbers, std::size_t most)
{
    for (;;) {
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        if (numbers.size() > 4 * most)
            return {};
        bool split = false;
        for (std::size_t i = 0; i < numbers.size() && !split; ++i)
            for (std::size_t j = i + 1; j < numbers.size() && !split; ++j) {
                const uint64_t a = numbers[i], b = numbers[j], g = std::gcd(a, b);
                if (g == 1)
                    continue;
                numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(j));
                numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(i));
                for (const uint64_t x : {a / g, g, b / g})
                    if (x > 1)
                        numbers.push_back(x);
                split = true;
            }
        if (!split)
            break;
    }
    if (numbers.size() > most)
        return {};
    return numbers;
}

}

std::optional<ProductKeys> ProductKeys::of(const LevelTable &table)
{
    const std::size_t n = static_cast<std::size_t>(table.nlevels());
    // The distinct odd parts, given up on as soon as there are too many to
    // split into a basis of most_basis (a table of random values, after
    // some dozens of them: merge's trial asks of every table).
    std::vector<uint64_t> odd;
    for (const double v : table.values()) {
        if (!(v > 0) || !std::isfinite(v))
            return std::nullopt;
        uint64_t m;
        int64_t e;
        odd_split(v, m, e);
        if (m > 1 && std::find(odd.begin(), odd.end(), m) == odd.end()) {
            if (odd.size() == 4 * most_basis)
                return std::nullopt;
            odd.push_back(m);
        }
    }
    ProductKeys keys;
    keys.basis_ = coprime_basis(odd, most_basis);
    if (keys.basis_.empty() && !odd.empty())
        return std::nullopt;
    const std::size_t digits = keys.basis_.size() + 1;
    // Each item's exponents, and each level's least and greatest.
    std::vector<std::vector<std::vector<int64_t>>> exponents(n);
    std::vector<std::vector<int64_t>> least(n), most(n);
    keys.radix_.assign(digits, 1);
    keys.lowest_.assign(digits, 0);
    for (std::size_t l = 0; l < n; ++l) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[l]);
        const std::size_t count = static_cast<std::size_t>(table.counts()[l]);
        for (std::size_t i = 0; i < count; ++i) {
            uint64_t m;
            int64_t e;
            odd_split(table.values()[first + i], m, e);
            std::vector<int64_t> x(digits, 0);
            x[0] = e;
            for (std::size_t j = 0; j < keys.basis_.size(); ++j)
                for (; m % keys.basis_[j] == 0; m /= keys.basis_[j])
                    ++x[j + 1];
            if (m != 1)
                return std::nullopt;  // not reached: every odd part is a product of the basis
            exponents[l].push_back(x);
        }
        least[l] = most[l] = exponents[l].empty() ? std::vector<int64_t>(digits, 0) : exponents[l][0];
        for (const auto &x : exponents[l])
            for (std::size_t j = 0; j < digits; ++j) {
                least[l][j] = std::min(least[l][j], x[j]);
                most[l][j] = std::max(most[l][j], x[j]);
            }
        for (std::size_t j = 0; j < digits; ++j) {
            const u128 r = static_cast<u128>(keys.radix_[j]) + static_cast<u128>(most[l][j] - least[l][j]);
            if (r >> 63)
                return std::nullopt;
            keys.radix_[j] = static_cast<uint64_t>(r);
            keys.lowest_[j] += least[l][j];
        }
    }
    // The keys, below 2^32 (a state holds one in 32 bits).
    u128 stride = 1;
    for (std::size_t j = 0; j < digits; ++j) {
        keys.stride_.push_back(static_cast<uint64_t>(stride));
        stride *= keys.radix_[j];
        if (stride > (static_cast<u128>(1) << 32))
            return std::nullopt;
    }
    keys.deltas_.resize(n);
    for (std::size_t l = 0; l < n; ++l)
        for (const auto &x : exponents[l]) {
            uint64_t delta = 0;
            for (std::size_t j = 0; j < digits; ++j)
                delta += static_cast<uint64_t>(x[j] - least[l][j]) * keys.stride_[j];
            keys.deltas_[l].push_back(delta);
        }
    keys.logs_.push_back(1);
    for (const uint64_t b : keys.basis_)
        keys.logs_.push_back(std::log2(static_cast<double>(b)));  // b below 2^53: exact as a double
    return keys;
}

void ProductKeys::exponents(uint64_t key, Exponents &e) const
{
    for (std::size_t j = 0; j < radix_.size(); ++j)
        e[j] = static_cast<int64_t>((key / stride_[j]) % radix_[j]) + lowest_[j];
}

void ProductKeys::multiply(ExactProduct &p, const Exponents &e) const
{
    for (std::size_t j = 0; j < basis_.size(); ++j) {
        // Powers of b below 2^53 at a time, each exact as a double.
        for (int64_t left = e[j + 1]; left > 0;) {
            uint64_t power = 1;
            for (; left > 0 && power <= (uint64_t{1} << 53) / basis_[j]; --left)
                power *= basis_[j];
            p.times(static_cast<double>(power));
        }
    }
    for (int64_t left = e[0]; left != 0;) {
        const int64_t step = std::clamp<int64_t>(left, -1000, 1000);
        p.times(std::ldexp(1.0, static_cast<int>(step)));
        left -= step;
    }
}

const ExactProduct &ProductKeys::product(uint64_t key, Run &run) const
{
    Exponents e{};
    exponents(key, e);
    bool falls = !run.made;
    for (std::size_t j = 1; j < radix_.size() && !falls; ++j)
        falls = e[j] < run.exponents[j];
    if (falls) {
        run.p = ExactProduct::of(1.0);
        multiply(run.p, e);
    } else {
        Exponents step{};
        for (std::size_t j = 0; j < radix_.size(); ++j)
            step[j] = e[j] - run.exponents[j];
        multiply(run.p, step);
    }
    run.made = true;
    run.exponents = e;
    return run.p;
}

double ProductKeys::log2(uint64_t key) const
{
    Exponents e{};
    exponents(key, e);
    double s = 0;
    for (std::size_t j = 0; j < radix_.size(); ++j)
        s += static_cast<double>(e[j]) * logs_[j];
    return s;
}

// log2 of a basis number errs by far less than 2^-45 of itself in any
// libm (glibc's by half an ulp, 2^-53), each of the r + 1 products and
// sums rounds within 2^-53 of the magnitudes summed: 2^-40 of their sum,
// and 2^-40 more, covers them many times over.
double ProductKeys::log2_margin(uint64_t key) const
{
    Exponents e{};
    exponents(key, e);
    double s = 0;
    for (std::size_t j = 0; j < radix_.size(); ++j)
        s += std::fabs(static_cast<double>(e[j]) * logs_[j]);
    return 0x1p-40 * (s + 1);
}

}
