// What each method of the layer provides: local sums, and sums planned as batches that run anywhere.
//
// A method is one unit over the shared parts: it plans the thresholds'
// sums (its tasks), runs them here on the runner (layer/jobs.h), and for
// executors deals them into batches of bytes, runs a batch where a Worker
// is, and folds the batches' results.  Adding a method means a group of
// files of its own beside walk/ and meet/, declared here, and one case in
// the dispatch of layer/plan.cpp.
#ifndef TARVOLO_CXX_METHOD_H
#define TARVOLO_CXX_METHOD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "layer/bytes.h"
#include "layer/event.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// A sum planned in batches: the method's own record of what went into
// which batch, to fold their results.
class MethodPlan {
public:
    virtual ~MethodPlan() = default;
    virtual std::vector<double> fold(const std::vector<std::vector<unsigned char>> &results) const = 0;
};

struct PlannedSum {
    std::shared_ptr<const MethodPlan> method;
    std::vector<Batch> batches;
    std::vector<Warning> warnings;
};

// A batch's first words: the tag, the method, and the digest of its table.
constexpr uint64_t batch_tag = 0x686374616276740au;   // "\ntvbatch"
constexpr uint64_t result_tag = 0x746c757365727674u;  // "tvresult"
void write_batch_header(ByteWriter &out, Method method, const LevelTable &table);
// Reads a batch's header and checks that it is for this table.
Method read_batch_header(ByteReader &in, const LevelTable &table);

// How many batches of a walk or a meet with `tasks` tasks and `expected`
// leaves (0 where unknown) go to the workers.
std::size_t batch_count(std::size_t tasks, double expected, const Workers &workers);

// What a Worker keeps of meet's lower lists for its table.
class ListCache;
std::shared_ptr<ListCache> new_list_cache();

// The sums of thresholds that may be exact products, by options.method
// (automatic: as chosen_method chooses): for combined p-values.
std::vector<double> sums_of(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options);

// The walk (walk/walk.cpp).
std::vector<double> walk_sums(const LevelTable &table, const std::vector<double> &thresholds, const Options &options);
// The same where the walks together reach at most `most` leaves, counted
// by walking them, each walk as one call; nothing otherwise.
std::optional<std::vector<double>> walk_sums_if_few(const LevelTable &table, const std::vector<double> &thresholds,
                                                    const Options &options, std::size_t most);
PlannedSum plan_walk(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
                     const Workers &workers);
std::vector<unsigned char> run_walk_batch(const LevelTable &table, ByteReader &batch, const Options &options);

// Meet in the middle (meet/meet.cpp); the _of forms take thresholds that
// may be exact products.
std::vector<double> meet_sums(const LevelTable &table, const std::vector<double> &thresholds, const Options &options);
std::vector<double> meet_sums_of(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                 const Options &options);
PlannedSum plan_meet(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
                     const Workers &workers);
PlannedSum plan_meet_of(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                        const Workers &workers);
std::vector<unsigned char> run_meet_batch(const LevelTable &table, ListCache &lists, ByteReader &batch,
                                          const Options &options);

// Merging equal products (merge/merge.cpp).
std::vector<double> merge_sums(const LevelTable &table, const std::vector<double> &thresholds, const Options &options);
// The same of thresholds that may be exact products, for the exact
// comparison.
std::vector<double> merge_sums(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options);
// The same, or nothing once a level's states would take more than `budget`
// bytes (options.memory_limit aside): 32 bytes a state of walk products,
// 40 an exact one and its product's limbs where no double holds it, a
// level's parents and twice its children counted.  The same answer on
// every machine and thread count, at the cost of the levels merged up to
// the one that gives up.
std::optional<std::vector<double>> merge_sums_within(const LevelTable &table, const std::vector<double> &thresholds,
                                                     const Options &options, std::size_t budget);
std::optional<std::vector<double>> merge_sums_within(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                                     const Options &options, std::size_t budget);
PlannedSum plan_merge(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
                      const Workers &workers);
std::vector<unsigned char> run_merge_batch(const LevelTable &table, ByteReader &batch, const Options &options);

}

#endif
