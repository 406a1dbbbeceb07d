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

// Dense levels are cut into pieces of this many points for the threads
// where their work, points times items (times 16 where the items'
// weights lie in several frames, whose points take the numbers' own
// operations), reaches work_for_threads: some half a millisecond of one
// core, against the 60 us or so that a phase of the runner costs a level.
// A level's points are independent of each other, so the cut changes no
// bit.
constexpr std::size_t points_per_piece = std::size_t{1} << 14;
constexpr std::size_t work_for_threads = std::size_t{1} << 19;
constexpr std::size_t work_of_several_frames = 16;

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
