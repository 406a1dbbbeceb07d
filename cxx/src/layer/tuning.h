// Every number that tunes the layer's methods, each with its reason; those that change bits say so.
#ifndef TARVOLO_CXX_TUNING_H
#define TARVOLO_CXX_TUNING_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvolo::detail::tuning {

// --- Threads, progress and cancellation -----------------------------------

// The calling thread works alone this long before it starts any thread, so
// that work that ends sooner starts none.
constexpr auto alone_at_first = std::chrono::milliseconds(1);
// Loops that run for long ask whether to stop after this many steps (a
// power of two less one, a mask): some microseconds between questions.
constexpr std::size_t steps_between_polls = 4095;
// A walk in steps polls also once the module's calls since its last poll
// may have taken this long (nanoseconds by their bound).
constexpr double most_ns_between_polls = 0x1p20;

// --- Work estimates ---------------------------------------------------------

// Each level's spread of values is kept as this many points (log2 deficits
// from its maximum, each standing for a run of items), and combinations
// are counted by their total deficit in this many bins: rough, cheap, and
// all that ordering work needs.
constexpr std::size_t spread_points = 32;
constexpr std::size_t estimate_bins = 64;
// Counts are kept below this, so that their sums over a plan stay finite.
constexpr double most_counted = 0x1p900;

// --- The automatic choice of a method ---------------------------------------

// A method's cost over many thresholds is estimated from this many of them.
constexpr std::size_t cost_samples = 3;
// Walks that together reach at most this many leaves, counted by walking
// them (some microseconds), are chosen without an estimate: no method
// gains on them.
constexpr std::size_t few_walk_leaves = 256;
// The walk's cost, in nanoseconds on one core: a call, an expected leaf,
// and an expected node of the level above the leaves, each of which starts
// the module's scan of the last level on its SSE2 lanes (fitted to walks
// of skewed, uniform and dice tables within a factor 1.5).  The choice
// changes bits.
constexpr double cost_walk_call = 1000, cost_walk_leaf = 0.25, cost_walk_parent = 7;
// meet's fixed cost in nanoseconds: its plan, lists and tasks set up.
constexpr double cost_meet_call = 3000;
// A combination that meet decides on its own, tied or nearly tied with
// the threshold, in nanoseconds on one core (measured comparing exactly,
// its exact product formed: 1 us from 18 to 24 levels; the single test's
// decisions are cheaper, and rare).  Counted where near_ties finds them
// within this many steps (some microseconds), beyond which the
// products are too distinct to tie often.  The choice changes bits.
constexpr double cost_decided = 1000;
constexpr std::size_t most_near_tie_steps = 1 << 12;
// Below this estimated cost (nanoseconds) of the cheaper of the walk and
// meet, merge is not tried: trying costs some ten microseconds however
// soon it gives up, and more with the first levels it merges.
constexpr double least_cost_to_try_merge = 500000;
// merge is tried within a budget of states of this many bytes times the
// square root of the cheaper method's estimated cost in nanoseconds: merge
// fills one or two bytes of states a nanosecond on one thread, so giving
// up costs a share of that method's time that falls as the cost grows
// (a fifth at 1 ms, 2 % at 100 ms), while tables of few distinct products
// (ten dice: some 70 KB of states) are caught.  The choice changes bits.
constexpr double merge_trial_bytes_per_root_ns = 200;
// And within this many bytes of states however long that method would
// take (some tenths of a second): beyond, merge is taken where asked for.
constexpr std::size_t most_merge_trial_bytes = std::size_t{1} << 28;

// --- The walk split into tasks ----------------------------------------------

// Tasks per thread a walk aims at, so that threads balance their loads,
// and the share of a thread's work above which a task is split further.
constexpr double walk_tasks_per_thread = 64;
constexpr double walk_dominant_share = 1.0 / 16;
// The most time a walk's task may take by Estimate::most_walk_ns, some
// 17 ms: a cancel waits for nothing longer.  Tasks the plan cannot split
// so far (it holds most_walk_tasks, or a last level is that long) are
// walked in the layer down to nodes within it, polling between them.
constexpr double most_task_ns = 0x1p24;
// The rates that bound assumes, in nanoseconds on one core: a node's
// visit (its product, its bound test, its scan's start and last test) and
// a leaf.  Measured on the EPYC of docs/performance.md at 2.6 ns a node of
// a deep table and 0.07 to 0.6 ns a leaf, doubled for a busy machine.
constexpr double walk_node_ns = 5, walk_leaf_ns = 1;
// Tasks a plan of one walk may hold: 36 bytes each with their node.
constexpr std::size_t most_walk_tasks = 1 << 15;
// A walk expected to have fewer leaves than this may end within a
// millisecond, sooner than threads would start and gain.
constexpr double few_leaves = 1 << 20;

// --- Batches for executors and clusters ------------------------------------

// Batches a worker gets of a walk, so that workers balance their loads,
// where each holds at least least_leaves_per_batch expected leaves (some
// 15 ms of walking at the fastest): a smaller walk goes out in fewer
// batches, one that is expected to end at once in one.  Where the table
// travels with every batch, one a worker.
constexpr std::size_t batches_per_worker = 4;
constexpr double least_leaves_per_batch = 1 << 25;
// And no batch of more expected leaves than this per thread of a worker,
// a quarter of a second at the fastest, so that an interrupt or a lost
// worker waits for little.
constexpr double most_leaves_per_batch_thread = 1 << 29;

// --- Meet in the middle -----------------------------------------------------

// A table whose walk has at most this many nodes, whatever its threshold,
// is met at nlevels: its leaves are summed one by one, with no list or
// thread to set up, in a few microseconds.  Changes bits.
constexpr double few_nodes = 1024;
// Tables of at most this many combinations meet at the last level: no
// estimate of where else to split pays for itself.  Changes bits.
constexpr double small_table = 0x1p10;
// A rough cost of meeting at a split, in nanoseconds as measured on one
// core: a listed combination is enumerated twice, sorted and summed; a
// level that is the whole list is sorted already; an upper node is
// enumerated, sorted roughly and looked up.  Changes bits (it chooses the
// split).
constexpr double cost_listed = 70, cost_listed_sorted = 10, cost_upper_node = 50;
// Where a product of the walk underflows below 2^-1022 it loses relative
// precision; levels after it that can grow it by 2^850 or more bring it to
// where binary32 tells it from 0.  Splits whose lower levels could do so
// are not used.  Changes bits.
constexpr int64_t regrowth_that_matters = 850;
// Exponents a list's sort key holds above the list's least.  Changes bits.
constexpr int64_t key_exponents = 4095;
// Prefix sums are summed in pieces of this many entries, whatever the
// list's length, so that a list has the same bits on any number of
// threads, and each prefix sum the same bits in every list that begins
// with the same entries.  Changes bits.
constexpr std::size_t prefix_piece = 1 << 16;
// Lists up to this long are sorted in one piece; longer ones are first
// scattered, in scatter_chunks chunks side by side, into buckets by the
// top sort_digit_bits of the bits in which their keys differ (a few
// thousand entries a bucket, which stay in the caches while each is
// radix-sorted on its own), the buckets sorted in sort_buckets jobs.  The
// bits do not depend on them: the list's order is total.
constexpr std::size_t short_sort = 1 << 16;
constexpr std::size_t sort_buckets = 256, scatter_chunks = 64;
constexpr int sort_digit_bits = 12;
// A list is filled in one pass, each start's share sized for every
// combination below it, where that room takes no more than this and, with
// the sort's copy of what it holds, no more than the list's memory limit;
// otherwise its entries are counted first, so that it never takes more
// than it holds.
constexpr std::size_t one_pass_bytes = std::size_t{1} << 26;
// Lists up to this long (256 KiB of keys) stay in the caches and are
// searched node by node as the upper walk reaches them; longer ones in
// chunks of nodes sorted by product, each a thread's share of the list,
// within these bounds, and all threads' chunks (32 bytes a node with the
// sort's spare comparing in single precision, 80 exactly) within
// most_chunks_bytes, the least chunk excepted: memory
// beyond the list's own, which the limit does not count (docs/cxx.md,
// "Memory").  The bits do not depend on them.
constexpr std::size_t cached_list = 1 << 15;
constexpr std::size_t least_chunk = 1 << 10, most_chunk = 1 << 22;
constexpr std::size_t most_chunks_bytes = std::size_t{1} << 24;
// Upper tasks and list pieces a thread aims at, and the least work (in
// combinations) that pays for a piece's set-up.
constexpr std::size_t upper_tasks_per_thread = 64, list_pieces_per_thread = 16;
constexpr double least_piece = 4096;
// Tasks a meet's plan may hold.
constexpr std::size_t most_meet_tasks = 1 << 16;
// Lists a worker keeps, the most recently used, for the batches after.
constexpr std::size_t lists_kept = 4;

// --- Certified bounds ---------------------------------------------------------

// Bins a job of the convolution fills: a few hundred microseconds of work,
// so that a level spreads over the threads and a cancel is seen soon.
// The bits do not depend on it.
constexpr std::size_t bound_chunk = 1 << 14;
// A level of fewer grid steps (a bin times an item) than this is
// convolved on the calling thread alone: some hundred microseconds of
// work, about what waking the threads for it and waiting for them costs.
constexpr uint64_t bound_steps_alone = uint64_t{1} << 19;
// Windows are padded with zeros by the widest level's spread of grid
// indices, so that the convolution needs no tests, where the spread is
// below this many bins (32 MiB); wider levels take the tested loop.  The
// bits do not depend on it.
constexpr std::size_t most_bound_pad = std::size_t{1} << 22;
// Windows up to this many bins keep every bin: dropping them saves little,
// and tables whose grid is exact (binomial tails) then come out tight.
// Changes bits.
constexpr std::size_t least_bins_to_drop = 4096;
// The share of the gap between the bounds so far that bins dropped with a
// slack may take in the next pass, spread over the levels.  Changes bits.
constexpr double bound_drop_share = 0.25;
// Refinement by the exact comparison stops, short of rtol, for bounds that
// have narrowed by less than 2^-10 of their width at each of this many
// halvings of the grid's step in a row, once a window has reached this
// many bins (16 MiB): ties with the threshold stay between the bounds on
// every grid, and a window that doubles at each halving would otherwise
// grow to the memory limit.
// A product that lies closer to the threshold than the step keeps the
// bounds apart too, until the step is below its distance: the window
// floor leaves room for those.  Change when refinement stops, never a
// pass's bits.
constexpr int unnarrowed_passes = 4;
constexpr std::size_t least_bins_to_stall = std::size_t{1} << 20;

// --- Merging equal products -------------------------------------------------

// A level of at most this many children is merged on the calling thread
// alone, sooner than threads would start; larger ones in pieces of the
// product range, this many a thread (so that threads balance their loads)
// of at least merge_least_piece children each, cut at quantiles of a
// sample of this many children a piece.  The cut does not change bits.
constexpr std::size_t merge_alone_children = 1 << 15;
constexpr std::size_t merge_pieces_per_thread = 16;
constexpr std::size_t merge_least_piece = 1 << 13;
constexpr std::size_t merge_samples_per_piece = 8;
// Keyed exact products' tail sums: up to this many thresholds, each chunk
// of the last states keeps an exact sum (a kilobyte) for each count of
// thresholds passed; beyond, the states are put in order of their counts
// (8 bytes a state) and added in one pass.  Neither changes bits.
constexpr std::size_t merge_keyed_sums_per_chunk = 64;

}

#endif
