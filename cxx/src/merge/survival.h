// Which of merge's states can still pass: the walk's own product, or the exact one, along the remaining levels' maxima or minima.
#ifndef TARVOLO_CXX_MERGE_SURVIVAL_H
#define TARVOLO_CXX_MERGE_SURVIVAL_H

#include <cstdint>
#include <vector>

#include "layer/event.h"
#include "layer/scaled.h"
#include "merge/states.h"

namespace tarvolo::detail {

// For a call's event and thresholds: whether a product after `level`
// levels (those from `level` on remain) has a descendant that passes the
// most permissive of the thresholds.  Levels are sorted and rounding is
// monotone, so for the upper tail no descendant's walk product exceeds the
// walk's product along the remaining levels' maxima, which is itself a
// descendant's, and for the lower tail none is below the product along
// their minima: the test is exact, and monotone in the product, so that
// the states that survive a level are a run of its sorted states.
// Comparing exactly, the exact product times the remaining maxima (or
// minima) decides, first roughly with a margin and exactly where the
// margin leaves it open.
class Survival {
public:
    // Everything survives (the whole distribution).
    Survival() = default;
    // thresholds: some of them pass neither nothing nor everything.
    Survival(const LevelTable &table, const Event &event, const std::vector<Threshold> &thresholds);

    bool prunes() const { return prunes_; }
    Tail tail() const { return tail_; }
    bool keeps(int32_t level, double key) const;
    bool keeps(int32_t level, const ExactKey &key) const;

private:
    bool prunes_ = false;
    Tail tail_ = Tail::upper;
    int32_t nlevels_ = 0;
    // The remaining levels' maxima (upper tail) or minima (lower tail),
    // and for each level whether all from it on are at least 1, or at
    // most 1, so that a chain can stop once its side is settled.
    std::vector<double> chain_;
    std::vector<char> grows_, shrinks_;
    // Comparing in single precision: the least double that passes (upper)
    // or the greatest (lower) the most permissive threshold.
    double bound_ = 0;
    // Comparing exactly: the most permissive threshold, and the chains'
    // products from each level on, roughly (zero_[j]: exactly 0).
    Threshold extreme_{0, nullptr};
    Scaled rough_extreme_{1, 0};
    std::vector<Scaled> rough_;
    std::vector<char> zero_;
    // For the exact chain: each level's factor that is a power of two (or
    // 1) counted in the exponents it adds from that level on, the others
    // listed, so that a chain multiplies only by those.
    std::vector<int64_t> twos_;
    std::vector<std::size_t> others_;  // levels whose factor is no power of two
};

}

#endif
