// The registry of methods: one row per method, with everything the layer and the hosts need to know of it.
//
// As zstd's lib/ keeps one table of its block compressors, the layer keeps
// one table of its methods.  A row names the method as every host spells
// it, says which events it answers, whether it takes raw tables and rounds
// on its own, what a Worker keeps for it between batches, and holds its
// entry points: its sums here, its plan in batches, its batch runner and
// the tag its frames carry.  The call front (layer/front.h) and the frames
// (layer/plan.cpp) read the rows; nothing else dispatches on a method.  A
// new method is its directory and one row here (and a value of Method).
#ifndef TARVOLO_CXX_REGISTRY_H
#define TARVOLO_CXX_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layer/bytes.h"
#include "layer/event.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

class Jobs;
class Runner;
struct PlannedSum;

// The events as bits, one for each tail and comparison.
enum EventBit : unsigned {
    upper_single = 1u << 0,
    upper_exact = 1u << 1,
    lower_single = 1u << 2,
    lower_exact = 1u << 3,
    every_event = 15u,
};
// The bit of an event whose comparison is resolved (single or exact).
unsigned event_bit(const Event &event);

// What a Worker keeps for one method between batches (meet's lower lists),
// one for each row that keeps anything, shared by the batches that run at
// once.
struct Kept {
    virtual ~Kept() = default;
};

// Where a batch runs: the worker's table, what it keeps for the batch's
// method (null for a method that keeps nothing), and its memory limit.
struct BatchSite {
    const LevelTable &table;
    Kept *kept;
    std::size_t memory_limit;
};

// A method's entry points.  The front calls them with what the method can
// answer only: a table it takes, an event it answers, no NaN threshold of
// a built table, the caller's warnings for the event issued, the rounding
// mode set, and one runner for the call (`jobs`, made for `options`; for
// the sums, made where they first ask for it).
using SumsFn = std::vector<double> (*)(const LevelTable &table, const std::vector<Threshold> &thresholds,
                                       const Options &options, Runner &runner);
using PlanFn = PlannedSum (*)(const LevelTable &table, const std::vector<Threshold> &thresholds,
                              const Options &options, const Workers &workers, Jobs &jobs);
using BatchFn = std::vector<unsigned char> (*)(const BatchSite &site, ByteReader &batch, const Options &options,
                                               Jobs &jobs);
using KeptFn = std::shared_ptr<Kept> (*)();

// A frame's method word for a row that makes no batches.
constexpr uint64_t no_wire_tag = ~uint64_t{0};

struct MethodRow {
    // Its name, as every host spells it; a route that is no Method (the
    // bounds) is a row too, for its name, events and refusals.
    const char *name;
    bool is_method;
    Method method;
    // How messages name it: "the walk answers ...".
    const char *title;
    // The events it answers (EventBit).
    unsigned events;
    // Null where it sums raw tables too; else why it refuses them, after
    // "a raw table carries no promise that".
    const char *needs_built;
    // Whether it rounds to nearest on its own, whatever the caller's mode;
    // the walk takes the caller's.
    bool rounds_to_nearest;
    // The option that bounds the memory it keeps (null where it keeps
    // none beyond memory_beyond_limit).
    const char *memory_option;
    // What a Worker keeps for it between batches: said, and made (null
    // where it keeps nothing).
    const char *keeps;
    KeptFn new_kept;
    // Its entry points; all null for the rows that stand for others (auto,
    // which the front resolves to the method it chooses) or answer
    // otherwise (the bounds).
    SumsFn sums;
    PlanFn plan;
    BatchFn run_batch;
    // Word 1 of its frames: a number of its own, never reused.
    uint64_t wire_tag;
};

// Every row: walk, meet, merge, bounds, auto, scores.
const std::vector<MethodRow> &registry();
const MethodRow &row_of(Method method);
// The row of a frame's method word, or null.
const MethodRow *row_tagged(uint64_t tag);
// The row of a route that is no Method: "bounds", "scores".
const MethodRow &route_row(const char *name);

// Throws input_error where the row does not answer the event, naming the
// methods that do.
void check_answers(const MethodRow &row, const Event &event);
// Throws input_error where the row needs a built table and `table` is
// raw; `what` names the route ("merge", "the distribution").
void check_takes(const MethodRow &row, const LevelTable &table, const char *what);

}

#endif
