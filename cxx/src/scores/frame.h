// What a score table's sums are formed from: each level's items of positive weight as exact offsets from the level's least score, on a lattice where there is one.
#ifndef TARVOLO_CXX_SCORES_FRAME_H
#define TARVOLO_CXX_SCORES_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scores/fixed.h"
#include "layer/scaled.h"
#include "tarvolo/scores.hpp"

namespace tarvolo::detail {

// A level's items of positive weight, by non-decreasing score (equal
// scores in the order given); items of weight 0 take part in no sum of
// positive weight and are left out.
struct ScoreLevel {
    std::vector<Scaled> weights;
    // Item i's score less the level's least, in units of 2^least_bit of
    // the frame: `words` words an item, little end first.
    std::vector<uint64_t> offsets;
    // On a lattice: the same offsets in steps.
    std::vector<uint64_t> steps;
    std::size_t size() const { return weights.size(); }
};

// Every sum is minimum + D 2^least_bit for a whole D in [0, largest]: D
// the sum of the levels' offsets, held in `words` words.
struct ScoreFrame {
    std::vector<ScoreLevel> levels;
    // Some level has no item of positive weight: every weight product is 0.
    bool no_weight = false;
    Fixed minimum;        // the sum of the levels' least scores (a number)
    Fixed largest;        // the most D can be (an integer)
    int least_bit = 0;    // of the offsets, from Fixed::least_bit up
    int words = 1;
    // On a lattice: D is a multiple of step, D / step below points.
    bool lattice = false;
    unsigned __int128 step = 0;
    std::size_t points = 0;
};

struct ScoreFrameAccess {
    static const ScoreFrame &frame(const ScoreTable &t) { return *t.frame_; }
    // The same table merged as sparse sums, lattice or not: for tests that
    // dense and sparse levels give the same bits.
    static ScoreTable sparse(const ScoreTable &t);
};

}

#endif
