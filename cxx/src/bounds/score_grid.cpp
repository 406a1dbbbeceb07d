// What certified bounds read of a score table and a threshold: each level's exact offsets as scores on the grid, the thresholds as brackets of scores.
#include <algorithm>
#include <cstdint>

#include "bounds/grid.h"
#include "scores/fixed.h"
#include "scores/frame.h"
#include "scores/states.h"

namespace tarvolo::detail::bounds {

namespace {

int bit_length(const uint64_t *w, int words)
{
    for (int k = words; k-- > 0;)
        if (w[k])
            return 64 * k + 64 - __builtin_clzll(w[k]);
    return 0;
}

// Bits from..from+63 of the integer of `words` words (0 beyond them).
uint64_t bits_from(const uint64_t *w, int words, int from)
{
    const int k = from / 64, shift = from % 64;
    const uint64_t lo = k < words ? w[k] >> shift : 0;
    const uint64_t hi = shift && k + 1 < words ? w[k + 1] << (64 - shift) : 0;
    return lo | hi;
}

// lo <= X 2^-shift <= hi for the integer X >= 0 of `words` words, little
// end first: X's leading 53 bits m, from bit `drop` on, give m 2^drop <=
// X < (m + 1) 2^drop, exact where no bit below is set; m and m + 1 (at
// most 2^53) are doubles, and to_double rounds their scaled values
// outwards, where they land among the subnormals.
LogBracket integer_bracket(const uint64_t *w, int words, int shift)
{
    const int length = bit_length(w, words);
    if (length == 0)
        return {0, 0};
    const int drop = std::max(0, length - 53);
    const uint64_t m = bits_from(w, words, drop) & ((uint64_t{1} << (length - drop)) - 1);
    bool rest = drop % 64 && (w[drop / 64] & ((uint64_t{1} << (drop % 64)) - 1)) != 0;
    for (int k = 0; k < drop / 64 && !rest; ++k)
        rest = w[k] != 0;
    const Scaled lo = times_power_of_two(scaled(static_cast<double>(m)), drop - shift);
    const Scaled hi = rest ? times_power_of_two(scaled(static_cast<double>(m + 1)), drop - shift) : lo;
    return {to_double<Down>(lo), to_double<Up>(hi)};
}

// The most bits an offset of the grid takes: scores of magnitude below
// 2^10, within the level tables' 1075 that the finest grid allows for.
constexpr int offset_bits = 10;

}

Scored scored(const ScoreTable &table, Tail tail, int &shift)
{
    const ScoreFrame &frame = ScoreFrameAccess::frame(table);
    const int words = frame.words;
    // Offsets are sorted within each level: its last is its largest.
    int length = 0;
    for (const ScoreLevel &level : frame.levels)
        length = std::max(length, bit_length(&level.offsets[(level.size() - 1) * static_cast<std::size_t>(words)], words));
    shift = std::max(0, length - offset_bits);
    Scored out;
    out.lower_tail = false;
    std::vector<ScoredItem> items;
    for (const ScoreLevel &level : frame.levels) {
        items.clear();
        for (std::size_t i = 0; i < level.size(); ++i) {
            const LogBracket z = integer_bracket(&level.offsets[i * static_cast<std::size_t>(words)], words, shift);
            // The frame's weights are doubles: to_double is exact.
            const double w = to_double(level.weights[i]);
            items.push_back(tail == Tail::upper ? ScoredItem{z.lo, z.hi, w, false} : ScoredItem{-z.hi, -z.lo, w, false});
        }
        add_level(out, items);
    }
    return out;
}

ScoreThreshold score_threshold(const ScoreTable &table, int shift, double threshold, Tail tail, double atol)
{
    Fixed bound;
    switch (reach_of(ScoreFrameAccess::frame(table), threshold, tail, atol, bound)) {
    case Reach::nan:
        return {ScoreThreshold::nan, 0, 0};
    case Reach::every:
        return {ScoreThreshold::everything, 0, 0};
    case Reach::none:
        return {ScoreThreshold::nothing, 0, 0};
    case Reach::bounded:
        break;
    }
    uint64_t w[Fixed::words];
    for (int k = 0; k < Fixed::words; ++k)
        w[k] = bound.word(k);
    const LogBracket b = integer_bracket(w, Fixed::words, shift);
    // Upper: pass where D >= bound, so surely where D 2^-shift >= b.hi and
    // not where it is below b.lo.  Lower: pass where D <= bound, that is
    // -D 2^-shift >= -bound 2^-shift.
    if (tail == Tail::upper)
        return {ScoreThreshold::grid, b.lo, b.hi};
    return {ScoreThreshold::grid, -b.hi, -b.lo};
}

}
