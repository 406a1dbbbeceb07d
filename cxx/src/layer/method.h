// What each method of the layer provides: local sums, and sums planned as batches that run anywhere.
//
// A method is one unit over the shared parts: it plans the thresholds'
// sums (its tasks), runs them here on the runner (layer/jobs.h), and for
// executors deals them into batches of bytes, runs a batch where a Worker
// is, and folds the batches' results.  Adding a method means a group of
// files of its own beside walk/ and meet/, its entry points declared here,
// and one row in layer/registry.cpp.
#ifndef TARVOLO_CXX_METHOD_H
#define TARVOLO_CXX_METHOD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layer/bytes.h"
#include "layer/event.h"
#include "layer/registry.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// A sum planned in batches: the method's own record of what went into
// which batch, to fold their results.  fold() reads each batch's result
// body, in batch order; the frames around them have been checked.
class MethodPlan {
public:
    virtual ~MethodPlan() = default;
    virtual std::vector<double> fold(std::vector<ByteReader> &results) const = 0;
    // The same, with what only the results tell added to `after` (score
    // tables' sums that doubles do not hold); the methods whose warnings
    // all come before the work fold as above.
    virtual std::vector<double> fold_warning(std::vector<ByteReader> &results, std::vector<Warning> &) const
    {
        return fold(results);
    }
};

// A method's plan: its batches' bodies, which Plan frames.
struct PlannedSum {
    std::shared_ptr<const MethodPlan> method;
    std::vector<Batch> batches;
    std::vector<Warning> warnings;
};

// A plan's identity: 128 bits drawn at random when it is made, so that the
// results of one plan are never taken for another's, in any process.
struct PlanId {
    uint64_t high = 0, low = 0;
    bool operator==(const PlanId &o) const { return high == o.high && low == o.low; }
    bool operator!=(const PlanId &o) const { return !(*this == o); }
};
PlanId new_plan_id();

// Every batch and every result is one frame: a header of eleven
// little-endian words, then the method's body.
//
//   0      the tag: batch_tag or result_tag
//   1      the method: its row's wire_tag (layer/registry.h)
//   2..5   the table's digest, SHA-256
//   6..7   the plan's id
//   8      the batch's index in its plan
//   9      the body's length in bytes
//   10     the checksum: the first eight bytes of the SHA-256 of words 0
//          to 9 and the body, as a little-endian word
//
// The checksum finds bytes changed on the way (a flipped bit, a frame cut
// short or run on, a body from another frame); the plan id and index find
// a result given for another batch or another plan.  It is no signature:
// anyone who can write a batch or a result can write its checksum too.
constexpr uint64_t batch_tag = 0x686374616276740au;   // "\ntvbatch"
constexpr uint64_t result_tag = 0x746c757365727674u;  // "tvresult"
constexpr std::size_t frame_header_bytes = 11 * 8;

struct Frame {
    uint64_t method;  // the row's wire_tag
    PlanId plan;
    uint64_t index;
};

std::vector<unsigned char> framed(uint64_t tag, const Frame &frame, const std::string &digest,
                                  const std::vector<unsigned char> &body);

// A frame read back: its header, and where its body lies in the bytes.
struct OpenedFrame {
    Frame frame;
    const unsigned char *body;
    std::size_t size;
};
// Checks, in this order and before anything is allocated, that the bytes
// hold a whole frame of `tag`, that its checksum holds, then that it is
// for the table of `digest`; throws input_error naming `what` otherwise.
OpenedFrame open_frame(const unsigned char *bytes, std::size_t size, uint64_t tag, const std::string &digest,
                       const std::string &what);

// How many batches of a walk or a meet with `tasks` tasks and `expected`
// leaves (0 where unknown) go to the workers.
std::size_t batch_count(std::size_t tasks, double expected, const Workers &workers);

// The threads a plan's tasks are cut for: every thread of every worker,
// within 2^20, which no plan could use.
unsigned plan_parallelism(const Workers &workers);

// A batch result's count of items, read and checked against the `expected`
// ones of its batch: a result of another batch holds another count.
std::size_t result_count(ByteReader &result, std::size_t expected, std::size_t item_bytes);

// Each method's entry points, as registry rows hold them (layer/registry.h):
// called by the call front (layer/front.h) only.

// The walk (walk/walk.cpp), which answers the upper tail by the single
// comparison, where every threshold is a double.
std::vector<double> walk_sums(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                              Runner &runner);
// The same where the walks together reach at most `most` leaves, counted
// by walking them, each walk as one call; nothing otherwise.
std::optional<std::vector<double>> walk_sums_if_few(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                                    const Options &options, std::size_t most);
PlannedSum plan_walk(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                     const Workers &workers, Jobs &jobs);
std::vector<unsigned char> run_walk_batch(const BatchSite &site, ByteReader &batch, const Options &options, Jobs &jobs);

// Meet in the middle (meet/meet.cpp).
std::vector<double> meet_sums(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                              Runner &runner);
PlannedSum plan_meet(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                     const Workers &workers, Jobs &jobs);
// A batch's result body, its lists within the worker's memory_limit (0:
// as a local call takes it) as well as the batch's; site.kept is the
// worker's ListCache.
std::vector<unsigned char> run_meet_batch(const BatchSite &site, ByteReader &batch, const Options &options, Jobs &jobs);
// What a Worker keeps of meet's lower lists for its table.
std::shared_ptr<Kept> new_list_cache();

// Merging equal products (merge/merge.cpp).
std::vector<double> merge_sums(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                               Runner &runner);
// The same on a runner made already (a batch's).
std::vector<double> merge_sums_on(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                  const Options &options, Jobs &jobs);
// The same, or nothing once a level's states would take more than `budget`
// bytes (options.merge_state_bytes aside): 32 bytes a state of walk
// products, 24 a keyed exact one, 40 an ordered exact one and its
// product's limbs where no double holds it, a level's parents and twice
// its children counted.  The same answer
// on every machine and thread count, at the cost of the levels merged up
// to the one that gives up.
std::optional<std::vector<double>> merge_sums_within(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                                     const Options &options, std::size_t budget, Jobs &jobs);
PlannedSum plan_merge(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options,
                      const Workers &workers, Jobs &jobs);
// A batch's result body, its states within the worker's memory_limit (0: as
// a local call takes it) as well as the batch's.
std::vector<unsigned char> run_merge_batch(const BatchSite &site, ByteReader &batch, const Options &options, Jobs &jobs);
// The product's whole distribution, for distribution().
Distribution merge_distribution(const LevelTable &table, const Options &options, Jobs &jobs);

}

#endif
