// Score tables: items validated, and the exact frame of their sums, on a lattice where the scores lie on one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>

#include "layer/level_views.h"
#include "layer/sha256.h"
#include "layer/text.h"
#include "scores/frame.h"
#include "scores/tuning.h"
#include "tarvolo/scores.hpp"

namespace tarvolo {

namespace {

using detail::Fixed;
using detail::low_128;
using detail::number;
using u128 = unsigned __int128;

// Throws at the first bad value, naming its level and item. The score is tested before the weight,
// so an item with both bad is reported for its score.
void check_item(double score, double weight, std::size_t level, std::size_t item)
{
    if (!std::isfinite(score))
        throw input_error(std::string("the score is ") + (std::isnan(score) ? "NaN" : "infinite") + " (" +
                              number(score) + "); scores must be finite",
                          level, item);
    const char *fault = nullptr;
    // NaN needs a test of its own, since it compares false with 0. Infinity comes before the sign,
    // so minus infinity is reported as infinite. A weight of -0.0 passes, as it is not below 0.
    if (std::isnan(weight))
        fault = "is NaN";
    else if (std::isinf(weight))
        fault = "is infinite";
    else if (weight < 0)
        fault = "is negative";
    if (fault)
        throw input_error(std::string("the weight ") + fault + " (" + number(weight) +
                              "); weights must be finite and at least 0",
                          level, item);
}

// Word 0 is the lowest, so the first word that is not zero decides. Zero gives 64 * Fixed::words,
// which can never lower a minimum taken over several values.
int trailing_zeros(const Fixed &x)
{
    for (int k = 0; k < Fixed::words; ++k)
        if (x.word(k))
            return 64 * k + __builtin_ctzll(x.word(k));
    return 64 * Fixed::words;
}

// Euclid's algorithm. gcd(0, b) is b, so a running divisor can start from 0, and it stays 0 only
// while every value is 0.
u128 gcd(u128 a, u128 b)
{
    while (b) {
        const u128 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Works in two passes: the first sorts each level and finds its offsets and their common trailing
// zeros, the second shifts these zeros out. Only then can the width, the lattice and the stored
// levels be settled, as all three read the shifted offsets.
std::shared_ptr<detail::ScoreFrame> frame_of(const std::vector<std::size_t> &offsets,
                                              const std::vector<double> &scores, const std::vector<double> &weights)
{
    auto frame = std::make_shared<detail::ScoreFrame>();
    const std::size_t n = offsets.size() - 1;
    // Each level's items of positive weight by score, and their exact
    // offsets from the level's least.
    std::vector<std::vector<std::size_t>> order(n);
    std::vector<std::vector<Fixed>> offset(n);
    int least = 64 * Fixed::words;  // trailing zeros of every offset
    for (std::size_t l = 0; l < n; ++l) {
        for (std::size_t i = offsets[l]; i < offsets[l + 1]; ++i)
            if (weights[i] > 0)
                order[l].push_back(i);
        // Ascending order puts the level's least score in front and its largest offset at the
        // back, and both are read from there below. Equal scores keep their input order.
        std::stable_sort(order[l].begin(), order[l].end(),
                         [&scores](std::size_t a, std::size_t b) { return scores[a] < scores[b]; });
        if (order[l].empty()) {
            // One such level is enough for the early return below, which leaves the frame's levels
            // empty. Code that reads them must look at no_weight first.
            frame->no_weight = true;
            continue;
        }
        const Fixed low = Fixed::of(scores[order[l].front()]);
        frame->minimum = frame->minimum + low;
        for (std::size_t i : order[l]) {
            // Subtracted in fixed point, not in doubles, so that nearby or very different scores
            // lose no bits. The first item's offset is 0.
            offset[l].push_back(Fixed::of(scores[i]) - low);
            least = std::min(least, trailing_zeros(offset[l].back()));
        }
    }
    if (frame->no_weight)
        return frame;
    if (least == 64 * Fixed::words)
        least = 0;  // every offset is 0
    // Offsets count in units of 2^least_bit from here on. Offsets of 2 and 6 share one trailing
    // zero, so they become 1 and 3 and the unit doubles.
    frame->least_bit = Fixed::least_bit + least;
    Fixed largest;
    for (std::size_t l = 0; l < n; ++l) {
        for (Fixed &d : offset[l])
            d = d.floor_shift(least);  // exact: least trailing zeros
        // Adds up each level's largest offset, which gives the greatest sum above the minimum. No
        // single offset exceeds it, so its width bounds theirs.
        largest = largest + offset[l].back();
    }
    frame->largest = largest;
    // Rounds up to whole words: 64 bits take one, 65 take two. If every offset is 0 the length is
    // 0, and one word is still kept.
    frame->words = std::max(1, (largest.bit_length() + 63) / 64);

    // A lattice: the offsets' greatest common divisor, where every offset
    // fits in 127 bits, and the points it spans, where dense arrays over
    // them pay against the combinations (see scores/tuning.h).
    if (largest.bit_length() <= 127) {
        // Stays 0 if every offset is 0, which makes a lattice of a single point.
        u128 step = 0;
        for (std::size_t l = 0; l < n; ++l)
            for (const Fixed &d : offset[l])
                step = gcd(step, low_128(d));
        // The division is exact, since largest is a sum of multiples of step. Levels with offsets
        // 0, 6 and 0, 9 give step 3, largest 15 and span 5, hence 6 points.
        const u128 span = step ? low_128(largest) / step : 0;
        double combinations_log2 = 0;
        for (std::size_t l = 0; l < n; ++l)
            combinations_log2 += std::log2(static_cast<double>(order[l].size()));
        // Compared as logarithms, because the product of the level sizes could overflow. In the
        // example above, log2 of 6 points, about 2.58, stands against 2 for the four combinations
        // plus the tuned allowance.
        if (span < detail::score_tuning::most_lattice_points && n < detail::score_tuning::most_lattice_levels &&
            std::log2(static_cast<double>(span) + 1) <=
                combinations_log2 + detail::score_tuning::lattice_points_per_combination_log2) {
            frame->lattice = true;
            frame->step = step;
            frame->points = static_cast<std::size_t>(span) + 1;
        }
    }

    for (std::size_t l = 0; l < n; ++l) {
        detail::ScoreLevel level;
        for (std::size_t j = 0; j < order[l].size(); ++j) {
            level.weights.push_back(detail::scaled(weights[order[l][j]]));
            // Offsets lie flat, frame->words to an item and lowest word first. The words left out
            // are 0, as no offset exceeds largest.
            for (int k = 0; k < frame->words; ++k)
                level.offsets.push_back(offset[l][j].word(k));
            // The test of step avoids a division by zero when all offsets are 0.
            if (frame->lattice)
                level.steps.push_back(frame->step ? static_cast<uint64_t>(low_128(offset[l][j]) / frame->step) : 0);
        }
        frame->levels.push_back(std::move(level));
    }
    return frame;
}

}

// All level sizes are checked before any item, so a mismatch in a later level is reported ahead of
// a bad score in an earlier one.
ScoreTable ScoreTable::build(const std::vector<Doubles> &scores, const std::vector<Doubles> &weights)
{
    if (scores.size() != weights.size())
        throw input_error(std::to_string(scores.size()) + " levels of scores but " + std::to_string(weights.size()) +
                          " levels of weights");
    if (scores.empty())
        throw input_error("the list of levels is empty: a table has at least one level");
    ScoreTable t;
    // Level l holds the items from offsets_[l] up to, not including, offsets_[l + 1], so there is
    // one more offset than levels.
    t.offsets_.push_back(0);
    for (std::size_t l = 0; l < scores.size(); ++l) {
        // The item reported is the first without a partner: with 5 scores and 3 weights, item 3.
        if (scores[l].size != weights[l].size)
            throw input_error(std::to_string(scores[l].size) + " scores but " + std::to_string(weights[l].size) +
                                  " weights",
                              l, std::min(scores[l].size, weights[l].size));
        t.offsets_.push_back(t.offsets_.back() + scores[l].size);
    }
    t.scores_.reserve(t.offsets_.back());
    t.weights_.reserve(t.offsets_.back());
    for (std::size_t l = 0; l < scores.size(); ++l)
        for (std::size_t i = 0; i < scores[l].size; ++i) {
            check_item(scores[l].data[i], weights[l].data[i], l, i);
            t.scores_.push_back(scores[l].data[i]);
            t.weights_.push_back(weights[l].data[i]);
        }
    t.frame_ = frame_of(t.offsets_, t.scores_, t.weights_);
    t.digest_ = std::make_shared<detail::TableDigest>();
    return t;
}

// The views only point into the caller's vectors. That suffices, as build copies the values before
// it returns.
ScoreTable ScoreTable::build(const std::vector<std::vector<double>> &scores,
                             const std::vector<std::vector<double>> &weights)
{
    return build(detail::views_of(scores), detail::views_of(weights));
}

namespace {

// SHA-256 of what a score table is: its offsets (as 64-bit words, on every
// machine) and its arrays, under a name of its own, so that no level
// table shares its digest.
std::string digest_of(const std::vector<std::size_t> &offsets, const std::vector<double> &scores,
                      const std::vector<double> &weights)
{
    detail::Sha256 digest;
    const char name[] = "tarvolo score table 1";
    digest.add(name, sizeof name - 1);
    detail::add_array(digest, std::vector<uint64_t>(offsets.begin(), offsets.end()));
    detail::add_array(digest, scores);
    detail::add_array(digest, weights);
    return detail::Sha256::hex(digest.finish());
}

input_error not_sent_as(const std::string &sent, const std::string &theirs)
{
    return input_error("these arrays are not those of the score table they were sent as: its digest is " + sent +
                           ", theirs " + theirs +
                           " (they changed on the way, or were sent with another table's digest)",
                       input_error::npos, input_error::npos, ErrorKind::wire);
}

input_error no_levels()
{
    return input_error("these arrays are no score table's: its offsets do not locate levels in its scores and weights",
                       input_error::npos, input_error::npos, ErrorKind::wire);
}

}

const std::string &ScoreTable::digest() const
{
    // Hashed at the first request, and once even if threads ask together. Copies of a table share
    // digest_, and so the result.
    std::call_once(digest_->once, [this] { digest_->hex = digest_of(offsets_, scores_, weights_); });
    return digest_->hex;
}

ScoreTable ScoreTable::restore(const std::vector<std::size_t> &offsets, Doubles scores, Doubles weights,
                               const std::string &digest)
{
    // The digest first, of the arrays as they came: arrays changed on the
    // way are refused as such, not for what building them would find.
    const std::vector<double> s(scores.data, scores.data + scores.size), w(weights.data, weights.data + weights.size);
    const std::string theirs = digest_of(offsets, s, w);
    if (theirs != digest)
        throw not_sent_as(digest, theirs);
    // Arrays of a table, so offsets that locate its levels in them.
    std::vector<Doubles> level_scores, level_weights;
    // Written as l + 1 < size so that empty offsets do not wrap around. The bounds are tested
    // before the pointers are formed.
    for (std::size_t l = 0; l + 1 < offsets.size(); ++l) {
        if (offsets[l] > offsets[l + 1] || offsets[l + 1] > s.size() || s.size() != w.size())
            throw no_levels();
        level_scores.push_back({s.data() + offsets[l], offsets[l + 1] - offsets[l]});
        level_weights.push_back({w.data() + offsets[l], offsets[l + 1] - offsets[l]});
    }
    // Catches what the loop cannot: no offsets, a start other than 0, or scores left over after
    // the last level. A lone 0 with no scores passes, and build refuses it for having no levels.
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != s.size())
        throw no_levels();
    return build(level_scores, level_weights);
}

bool ScoreTable::on_lattice() const { return frame_->lattice || frame_->no_weight; }

double ScoreTable::lattice_step() const
{
    // Answers 0 where there is no spacing to give: no level sum has weight, or all of them fall on
    // one point. NaN below means that no lattice is used.
    if (frame_->no_weight || (frame_->lattice && frame_->step == 0))
        return 0.0;
    if (!frame_->lattice)
        return std::numeric_limits<double>::quiet_NaN();
    // step 2^least_bit, the step below 2^127.
    Fixed step;
    step.set_word(0, static_cast<uint64_t>(frame_->step));
    step.set_word(1, static_cast<uint64_t>(frame_->step >> 64));
    // Bit 0 of a Fixed stands for 2^Fixed::least_bit while step counts in 2^least_bit, so the
    // shift is the difference of the two.
    return step.shifted_left(frame_->least_bit - Fixed::least_bit).nearest();
}

// Gives the same table with its lattice turned off. Copies share their frame, so a new one is made
// and t keeps its own. Only the flag changes: step, points and the levels' steps stay filled in,
// and the digest holds, as it covers only the arrays.
ScoreTable detail::ScoreFrameAccess::sparse(const ScoreTable &t)
{
    ScoreTable copy = t;
    auto frame = std::make_shared<ScoreFrame>(*t.frame_);
    frame->lattice = false;
    copy.frame_ = frame;
    return copy;
}

// Gives 0 for a table without weight, although on_lattice is true for it.
std::size_t ScoreTable::lattice_points() const { return frame_->lattice ? frame_->points : 0; }

}
