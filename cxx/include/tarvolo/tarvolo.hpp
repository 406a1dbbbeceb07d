// tarvolo's C++ layer: level tables built from items, checked raw calls, and the walk split over threads.
#ifndef TARVOLO_TARVOLO_HPP
#define TARVOLO_TARVOLO_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvolo {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Input that the layer refuses.  level() and item() say where, counted from
// 0 (npos where the error concerns no particular level or item); detail()
// says what is wrong there.  what() is message(0): "level 2, item 5: " and
// the detail; message(1) counts levels and items from 1, as R does.
class input_error : public std::invalid_argument {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    explicit input_error(const std::string &detail, std::size_t level = npos,
                         std::size_t item = npos);
    std::size_t level() const { return level_; }
    std::size_t item() const { return item_; }
    const std::string &detail() const { return detail_; }
    std::string message(std::size_t first) const;

private:
    std::size_t level_, item_;
    std::string detail_;
};

// A walk stopped because its progress callback asked for it.
class cancelled : public std::runtime_error {
public:
    cancelled();
};

// Memory that the layer could not obtain: what() says how much it asked
// for, for what, and what to do.
class out_of_memory : public std::bad_alloc {
public:
    explicit out_of_memory(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// What a caller should know about sums it asked for, before they are
// made: a question the arithmetic answers otherwise than asked, or work
// moved where it is slower and adds in another order.
struct Warning {
    enum class Kind {
        // Thresholds beyond binary32's normal range, where the
        // single-precision test no longer tells products apart.
        precision,
        // A memory limit, or this machine's memory, moved meet's split away
        // from the one it takes on every machine without a limit.
        memory,
    };
    Kind kind;
    std::string message;
};

// Called on the calling thread before the work starts, once for each
// warning of the call; an exception it throws ends the call.
using WarningFn = std::function<void(const Warning &)>;

// ---------------------------------------------------------------------------
// Level tables
// ---------------------------------------------------------------------------

// A read-only view of doubles that a host owns (a numpy array, an R vector).
struct Doubles {
    const double *data = nullptr;
    std::size_t size = 0;
};

struct Task;
namespace detail {
struct TableInternals;
struct MeetPlanning;
}

// The arrays the module takes, owned by the table: counts and bounds have
// one entry per level, offsets one more (offsets[l] locates level l in
// values and weights).  Immutable once made.
class LevelTable {
public:
    // A table built from items: each level sorted by non-increasing value
    // (equal values keep their order), weights carried along, and bounds
    // that make the walk's sum the sum over exactly the combinations whose
    // value product passes the test (see docs/cxx.md).  Throws input_error
    // for what it refuses: no levels, values and weights of different
    // lengths, a value that is NaN, infinite or negative, more items than
    // an int32 count holds, or level maxima whose products binary64 cannot
    // hold for the bound test.
    // values[l] and weights[l] are level l's items, as views of a host's
    // arrays (copied into the table) or as vectors.
    static LevelTable build(const std::vector<Doubles> &values, const std::vector<Doubles> &weights);
    static LevelTable build(const std::vector<std::vector<double>> &values,
                            const std::vector<std::vector<double>> &weights);

    // The module's arrays as given, neither sorted nor bounded: any doubles
    // at all.  offsets are formed from counts as prodrecfunction forms them.
    // Throws input_error unless the arrays hold everything the walk can
    // read: at least one level, and for every level up to the first one
    // without items, its items within values and weights; bounds with an
    // entry per level when there are two levels or more.
    static LevelTable raw(std::vector<int32_t> counts, std::vector<double> values,
                          std::vector<double> weights, std::vector<double> bounds);

    int32_t nlevels() const { return static_cast<int32_t>(counts_.size()); }
    const std::vector<int32_t> &counts() const { return counts_; }
    const std::vector<int32_t> &offsets() const { return offsets_; }
    const std::vector<double> &values() const { return values_; }
    const std::vector<double> &weights() const { return weights_; }
    const std::vector<double> &bounds() const { return bounds_; }
    // Whether build() made it, so that the sum is the sum over exactly the
    // qualifying combinations.
    bool built() const { return built_; }

private:
    LevelTable() = default;
    void describe_levels();

    std::vector<int32_t> counts_, offsets_;
    std::vector<double> values_, weights_, bounds_;
    bool built_ = false;
    // Per level, for the plans' estimates of where the work lies: log2 of
    // the largest positive finite value (-inf when there is none), and the
    // spread of the others below it, as up to 32 points: log2 deficits from
    // the largest value, each standing for `weight` items.
    std::vector<double> log2_largest_;
    std::vector<std::size_t> spread_first_;  // level l: points spread_first_[l] ..
    std::vector<double> spread_deficit_, spread_weight_;
    // The deepest level a walk from level 0 can reach: the first without
    // items, or the last.
    int32_t reachable_level_ = 0;
    friend struct detail::TableInternals;
};

// ---------------------------------------------------------------------------
// The module's routines, with every array's extent checked first
// ---------------------------------------------------------------------------

// Each checks that the routine can read nothing outside the arrays and
// throws input_error (naming the argument and, where one is at fault, the
// level) before calling it; the results are the module's own.
namespace checked {

// counts.size() is nlevels.
double prodrecfunction(double threshold, Doubles values, Doubles weights,
                       const std::vector<int32_t> &counts, Doubles bounds);
// level counts from 0; offsets needs an entry per level.
double recfun(int32_t level, double valueprod, double weightprod, double threshold,
              Doubles values, Doubles weights, const std::vector<int32_t> &counts,
              const std::vector<int32_t> &offsets, Doubles bounds);
// x.size() + 1 running sums, wrapping modulo 2^32.
std::vector<int32_t> cumsum(const std::vector<int32_t> &x);
double sum(Doubles x);

}

// ---------------------------------------------------------------------------
// The walk split into subtrees
// ---------------------------------------------------------------------------

// One subtree of a walk: recfun(level, valueprod, weightprod) on the table.
struct Task {
    int32_t level;
    double valueprod;
    double weightprod;
};

// A plan of one walk: the top of the walk tree expanded with the module's
// own scans and tests into independent tasks, in walk order, and the fold
// that adds their results in exactly the walk's grouping.  fold(results of
// tasks()) has the bits of prodrecfunction on the same table and threshold,
// in the rounding mode in force when the plan was made and the tasks ran,
// and the bits of prodsum: for a built table and a NaN threshold, NaN
// without a task.  The tasks may run anywhere (other threads, processes,
// machines) and in any order; only their results matter.
class Plan {
public:
    // Expands until there are about `parallelism` * 64 tasks and no task
    // is expected to hold much more of the work than the others, within a
    // bound on the number of tasks; parallelism 0 counts as 1, which still
    // splits, so that a single thread can report progress and stop between
    // tasks.  A walk is split no further than into tasks of about
    // `least_leaves_per_task` expected leaves each (0: as far as
    // parallelism asks), so that a small walk stays one task.
    static constexpr double default_least_leaves_per_task = 1 << 17;
    Plan(const LevelTable &table, double threshold, unsigned parallelism,
         double least_leaves_per_task = default_least_leaves_per_task);

    double threshold() const { return threshold_; }
    const std::vector<Task> &tasks() const { return tasks_; }
    // The leaves the walk is expected to have: a rough figure for sizing
    // the work, not a count.
    double expected_leaves() const { return expected_leaves_; }
    // results[k] is the result of tasks()[k]; throws std::invalid_argument
    // for a count other than tasks().size().
    double fold(const std::vector<double> &results) const;
    double fold(const double *results, std::size_t count) const;
    // What prodsum would warn of for this threshold.
    const std::vector<Warning> &warnings() const { return warnings_; }

private:
    double expected_leaves_ = 0;
    // The expanded part of the tree: node k's children are nodes
    // first_child .. first_child + children - 1, in item order; a node
    // without children is task `task` (or +0.0 when task is -1).
    struct Node {
        int32_t first_child;
        int32_t children;
        int32_t task;
    };
    double threshold_;
    std::vector<Warning> warnings_;
    bool nan_sum_ = false;
    std::vector<Task> tasks_;
    std::vector<Node> nodes_;
};

// One task of a plan: the module's recfun on the table.  Throws input_error
// for a level that no walk of the table reaches.
double run_task(const LevelTable &table, double threshold, const Task &task);
// Tasks one after another on the calling thread.
std::vector<double> run_tasks(const LevelTable &table, double threshold,
                              const Task *tasks, std::size_t count);

// ---------------------------------------------------------------------------
// Product sums on every core
// ---------------------------------------------------------------------------

// Called on the calling thread about every `progress_interval_ms` with the
// tasks done and their total, and once more when all are done; returning
// false cancels the call.  An exception it throws also cancels the call
// and leaves it once the threads have stopped.
using ProgressFn = std::function<bool(std::size_t done, std::size_t total)>;

// How prodsum sums a table.
enum class Method {
    // The module's walk, split over threads: the bits of one
    // prodrecfunction call, one step per qualifying combination.
    walk,
    // Meet in the middle, for built tables: the combinations of the lower
    // levels sorted once by value product, so that each path through the
    // upper levels finds its qualifying partners by one search and a
    // prefix sum of their weights.  The same combinations as the walk on a
    // built table; their weight products accumulated without rounding, so
    // the sum is within (nlevels + 2) 2^-53 of the sum of their magnitudes
    // (see docs/cxx.md) but not the walk's bits.  Its bits are the same
    // for every thread count, run and executor, and do not depend on the
    // caller's rounding mode: it rounds to nearest on its own.
    meet,
};

struct Options {
    unsigned threads = 0;              // 0: every processor this process may run on
    ProgressFn progress;               // may be empty
    unsigned progress_interval_ms = 100;
    // How finely walks are split (see Plan).  0 splits every walk for the
    // threads, however small, and starts them at once; meet then plans a
    // table of few nodes as any other, rather than summing its leaves one
    // by one (its sums' last bits may differ).
    double least_leaves_per_task = Plan::default_least_leaves_per_task;
    Method method = Method::walk;
    // The most memory, in bytes, that meet's sorted list of lower
    // combinations may take, with its sort and its prefix sums.  0 chooses
    // the split as on every machine, for lists of up to default_list_bytes,
    // and moves it only where this machine cannot hold such a list (its
    // memory, an address-space limit), with a warning.  Where a list would
    // not fit, more levels are walked and fewer listed, down to none; the
    // split decides how the weight products are added, so a limit that
    // moves it changes the sums' last bits, and a warning says so.
    std::size_t memory_limit = 0;
    WarningFn warning;  // may be empty: warnings are dropped
};

// The list size for which meet chooses its split without a memory limit.
constexpr std::size_t default_list_bytes = std::size_t{1} << 30;

// The number of threads that `threads` stands for: 0 means as many as there
// are processors this process may run on (on Linux its affinity mask, as
// taskset and cpusets set it; elsewhere the hardware's threads).
unsigned thread_count(unsigned threads);

// The walk of prodrecfunction on the table, split over threads, with the
// same bits.  A walk too small to gain runs as one call on the calling
// thread.  Worker threads take the calling thread's rounding mode.  On
// cancellation no task is started any more, the threads are joined and
// `cancelled` is thrown.  For a built table a NaN threshold gives NaN (the
// threshold itself), by either method: no combination passes it, and 0
// would read as a sum over combinations that failed; thresholds beyond
// binary32's normal range warn.
double prodsum(const LevelTable &table, double threshold, const Options &options = {});
// One walk per threshold, all spread over the same threads.
std::vector<double> prodsum(const LevelTable &table, const std::vector<double> &thresholds,
                            const Options &options = {});

// Tasks of a plan (or of several plans of one threshold) spread over
// options.threads threads, with progress and cancellation as for prodsum:
// results[k] is the result of tasks[k], bit for bit run_task's.  For hosts
// that hand batches of a plan to workers of their own.
std::vector<double> run_tasks(const LevelTable &table, double threshold, const Task *tasks,
                              std::size_t count, const Options &options);

// ---------------------------------------------------------------------------
// Meet in the middle, in parts that can run anywhere
// ---------------------------------------------------------------------------

// An exact sum of doubles and of products of two doubles: a fixed-point
// number wide enough for every such product, so that partial sums made
// anywhere, in any order, add up to the same bits.  Infinities and NaNs
// are carried as binary64 would carry them through a sum.
class ExactSum {
public:
    ExactSum();
    void add(double x);
    void add_product(double a, double b);
    // a times the double-double hi + lo (|lo| at most half an ulp of hi).
    void add_product(double a, double hi, double lo);
    // a (hi + lo) 2^power_of_two, for sums whose parts lie beyond binary64's
    // range.  A term beyond the number's range counts as an infinity of its
    // sign; bits below its least, 2^-2176, are dropped.
    void add_scaled_product(double a, double hi, double lo, int64_t power_of_two);
    void add(const ExactSum &other);
    // The sum rounded to the nearest double, ties to even.
    double value() const { return value_times_power_of_two(0); }
    // The sum times 2^k rounded to the nearest double, ties to even.
    double value_times_power_of_two(int64_t k) const;
    // floor(log2 |sum|) for a finite sum other than 0 (0 for the others).
    int64_t exponent() const;
    // A portable image (little-endian 64-bit words), and back; from_bytes
    // throws input_error for bytes that are not such an image.
    std::vector<unsigned char> to_bytes() const;
    static ExactSum from_bytes(const unsigned char *bytes, std::size_t size);

    // Bit positions: the least is that of the product of two least
    // subnormals, 2^-2148; 32 bits a limb.
    static constexpr int least_bit = -2176;
    static constexpr std::size_t limbs = 136;

private:
    // (hi 2^64 + lo) 2^exponent, an integer of at most 106 bits; exponent
    // within the number's range (see add_scaled_product for any exponent).
    void add_scaled(uint64_t hi, uint64_t lo, int exponent, bool negative);
    // a b 2^k for finite a and b, with any k.
    void add_product_in_range(double a, double b, int64_t k);
    // The magnitude carried, with its sign and its highest limb: what
    // value and exponent read.
    ExactSum magnitude(bool &negative, std::size_t &top) const;
    // Makes limbs [first, end) part of the number, those new to it 0.
    void cover(std::size_t first, std::size_t end);
    void carry();
    // limb k holds a signed multiple of 2^(least_bit + 32 k).  Only limbs
    // low_ .. high_-1 are part of the number (the others are 0, whatever
    // they hold); below carry() each is in [0, 2^32) but the highest.
    int64_t limb_[limbs];
    std::size_t low_ = limbs, high_ = limbs;
    uint32_t pending_ = 0;  // additions since the last carry()
    bool nan_ = false, plus_infinity_ = false, minus_infinity_ = false;
};

// Where meet splits a table for one kind of threshold: levels 0 .. split-1
// are walked, the combinations of levels split .. last listed.  A split of
// nlevels lists nothing: the whole walk's leaves are accumulated one by one.
struct ListParams {
    int32_t split;
    // Every lower combination is listed (a threshold that everything
    // passes), or those that can pass with some upper path at a threshold
    // whose boundary -- the least value product that passes -- is at
    // least `boundary`.
    bool everything;
    double boundary;
};

// The lower combinations of a split, sorted by value product, with the
// prefix sums of their weight products; built once per table and split,
// and shared by the thresholds that use it.
class LowerList;

// One task of a meet: the upper walk below one node, for one threshold,
// against one list.
struct MeetTask {
    std::size_t threshold;  // index into the plan's thresholds
    std::size_t list;       // index into lists()
    Task task;
};

// A meet in the middle over thresholds, cut into tasks: the lists they need
// (each built where tasks run, with LowerList::build), and the tasks, which
// can run anywhere, in any order, in batches of one threshold with
// run_meet_tasks.  The ExactSums of all batches of a threshold, added up,
// round to the bits of prodsum with Method::meet, whatever the cut.
class MeetPlan {
public:
    // parallelism only sets how finely the upper walks are cut.  Throws
    // input_error for a table that build() did not make.
    MeetPlan(const LevelTable &table, const std::vector<double> &thresholds, unsigned parallelism,
             std::size_t memory_limit = 0);
    const std::vector<double> &thresholds() const { return thresholds_; }
    const std::vector<ListParams> &lists() const { return lists_; }
    // Threshold by threshold.  A threshold without tasks sums to +0.0.
    const std::vector<MeetTask> &tasks() const { return tasks_; }
    // Threshold k's sum from the ExactSum of all its tasks: its value, or
    // NaN for a NaN threshold, as prodsum gives them.
    double fold(std::size_t k, const ExactSum &sum) const;
    // What prodsum would warn of for these thresholds and memory limit.
    const std::vector<Warning> &warnings() const { return warnings_; }

private:
    friend struct detail::MeetPlanning;
    MeetPlan() = default;
    std::vector<double> thresholds_;
    std::vector<ListParams> lists_;
    std::vector<MeetTask> tasks_;
    std::vector<Warning> warnings_;
};

class LowerList {
public:
    // Builds the list on options.threads threads, with progress and
    // cancellation as prodsum has them.  Throws input_error for parameters that
    // do not fit the table.
    static LowerList build(const LevelTable &table, const ListParams &params, const Options &options = {});
    const ListParams &params() const;
    std::size_t size() const;

    LowerList(LowerList &&) noexcept;
    LowerList &operator=(LowerList &&) noexcept;
    ~LowerList();

    // What the layer's meet reads; made only by build().
    struct Data;
    explicit LowerList(std::unique_ptr<Data> data);
    const Data &data() const { return *data_; }

private:
    std::unique_ptr<Data> data_;
};

// Tasks of a plan, all of one threshold, against their list on
// options.threads threads, with progress and cancellation as prodsum has
// them: their sum.  Throws input_error for a list or a task that the
// table and the threshold do not fit.
ExactSum run_meet_tasks(const LevelTable &table, const LowerList &list, double threshold,
                        const Task *tasks, std::size_t count, const Options &options = {});

// The library's version, "major.minor.patch".
const char *version();

}

#endif
