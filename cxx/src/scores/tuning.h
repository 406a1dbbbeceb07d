// Score tables' tuning constants, each with its reason.
#ifndef TARVOLO_CXX_SCORES_TUNING_H
#define TARVOLO_CXX_SCORES_TUNING_H

#include <cstddef>

namespace tarvolo::detail::score_tuning {

// Dense arrays over a lattice hold every point of its span, reached or
// not: at most 2^28 points (4 GiB of two arrays' weights at the last
// level), and at most 2^6 points for each combination of the table, so
// that scores such as {0, 10^9} on a few levels, whose few sums lie far
// apart, merge as sparse sums instead.  Neither changes a bit of any sum:
// both ways add the same terms in the same order.
constexpr unsigned __int128 most_lattice_points = static_cast<unsigned __int128>(1) << 28;
constexpr double lattice_points_per_combination_log2 = 6;
// And fewer than 2^20 levels, whose weight products (each level's weights
// within 2^+-1075) stay within the dense levels' frames (scores/mass.h).
constexpr std::size_t most_lattice_levels = std::size_t{1} << 20;

// Dense levels go to the threads where their work, points times items
// (times 16 where the items' weights lie in several frames, whose points
// take the numbers' own operations), reaches work_for_threads: some 5 us
// of one core's vector runs.  They go in phases of up to
// dense_levels_a_phase levels, the last level's children cut into pieces
// of at least dense_piece_points (and about two a thread), each formed with
// the children of the phase's earlier levels that it reads, apart: a
// phase of the runner costs some 60 us, which one level would not repay
// (on 8 threads a Poisson-binomial of 3 10^4 trials took 2.4 s, one level
// a phase, where one thread took 0.46).  A phase's levels after its first
// widen what a piece reads by their span of steps, most less least, in
// all at most dense_phase_halo points, so that a piece repeats at most an
// eighth of its work (a Poisson-binomial: 63 points of 2048 or more).
// Each point depends on its parents alone and is formed by the same
// operations wherever it is formed, so the cut changes no bit.
constexpr std::size_t work_for_threads = std::size_t{1} << 15;
constexpr std::size_t work_of_several_frames = 16;
constexpr std::size_t dense_levels_a_phase = 64;
constexpr std::size_t dense_piece_points = 2048;
constexpr std::size_t dense_phase_halo = 256;
// The calling thread polls for cancellation between dense levels once
// this much work is done since it last did (a poll reads the clock and
// takes a lock: 10^4 levels of a Poisson-binomial would pay 1 ms).
constexpr std::size_t dense_work_between_polls = std::size_t{1} << 16;

// Method::automatic merges a table off a lattice where no level takes
// more than this many states (some 50 ms of merging, and 64 MiB of states
// of a word), else sums it by meet in the middle, whose two parts take
// about the square root of the combinations.  It decides the method, and
// so the bits, the same way on every machine.
constexpr std::size_t automatic_merge_states = std::size_t{1} << 21;

// Sparse merges poll for cancellation every this many states.
constexpr std::size_t states_between_polls = std::size_t{1} << 14;

}

#endif
