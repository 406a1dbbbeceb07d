// tarvolo's C++ layer: level tables built from items, checked raw calls, and product sums by the methods of one registry, on threads or anywhere.
//
// A sum is asked for with prodsum(table, thresholds, options); the method
// that makes it is options.method, one of methods(): the module's walk,
// split over threads, with the bits of one prodrecfunction call; meet in
// the middle, which sums exactly the same combinations of a built table
// far faster where many pass, with bits of its own (see docs/cxx.md, "Meet
// in the middle"); merging equal products (Method::merge), for tables
// whose partial products repeat, which also gives a product's whole
// distribution(); and the one the layer's estimates choose.  Certified
// bounds (prodsum_bounds) bracket the exact sum instead.  For executors, a
// Plan cuts the same sum into batches of bytes that a Worker runs
// anywhere, and folds their results into prodsum's bits.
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
// Errors and warnings
// ---------------------------------------------------------------------------

// What kind of failure an error of the layer is, for a host to map onto
// its own exceptions and conditions without reading the message: every
// error the layer throws has one (input_error::kind(), cancelled::kind,
// out_of_memory::kind).
enum class ErrorKind {
    // Input refused: a table's items or arrays, thresholds, an option.
    input,
    // combine_pvalues: an observed p-value (level(): the test).
    observed_pvalue,
    // combine_pvalues: an attainable p-value of a test's null (level():
    // the test, item(): its entry).
    null_pvalue,
    // pvalue_level and combine_pvalues: a probability of a pmf or of a
    // test's null, or their total (item(): the outcome, level(): the test
    // where there are tests).
    probability,
    // combine_pvalues: one of Stouffer's weights (level(): the test).
    weight,
    // Bytes that crossed between processes and are not what they claim: a
    // batch, a result or a table's arrays cut short, changed on the way
    // (their checksum fails) or of another plan or table.
    wire,
    // A call stopped because its progress callback asked for it.
    cancelled,
    // Memory that the layer could not obtain.
    memory,
};

// Input that the layer refuses.  level() and item() say where, counted from
// 0 (npos where the error concerns no particular level or item); detail()
// says what is wrong there, and kind() which input it concerns.  what() is
// message(0): "level 2, item 5: " and the detail; message(1) counts levels
// and items from 1, as R does.
class input_error : public std::invalid_argument {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    explicit input_error(const std::string &detail, std::size_t level = npos,
                         std::size_t item = npos, ErrorKind kind = ErrorKind::input);
    std::size_t level() const { return level_; }
    std::size_t item() const { return item_; }
    const std::string &detail() const { return detail_; }
    ErrorKind kind() const { return kind_; }
    std::string message(std::size_t first) const;

private:
    std::size_t level_, item_;
    std::string detail_;
    ErrorKind kind_;
};

// A sum stopped because its progress callback asked for it.
class cancelled : public std::runtime_error {
public:
    static constexpr ErrorKind kind = ErrorKind::cancelled;
    cancelled();
};

// Memory that the layer could not obtain: what() says how much it asked
// for, for what, and what to do.
class out_of_memory : public std::bad_alloc {
public:
    static constexpr ErrorKind kind = ErrorKind::memory;
    explicit out_of_memory(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// What a caller should know about sums it asked for: a question the
// arithmetic answers otherwise than asked, work moved where it is slower
// and adds in another order, or an answer less exact than asked.
struct Warning {
    enum class Kind {
        // Thresholds beyond binary32's normal range, where the
        // single-precision test no longer tells products apart.
        precision,
        // A memory limit, or this machine's memory, moved meet's split away
        // from the one it takes on every machine without a limit.
        memory,
        // Certified bounds that did not come within rtol of each other
        // before a limit stopped their refinement (after the work).
        convergence,
        // Combined p-values that no exact method reaches in its estimated
        // cost limit, bracketed by certified bounds instead.
        bounds,
    };
    Kind kind;
    std::string message;
};

// Called on the calling thread once for each warning of the call, before
// the work starts (convergence: once the work is done); an exception it
// throws ends the call.
using WarningFn = std::function<void(const Warning &)>;

// ---------------------------------------------------------------------------
// Level tables
// ---------------------------------------------------------------------------

// A read-only view of doubles that a host owns (a numpy array, an R vector).
struct Doubles {
    const double *data = nullptr;
    std::size_t size = 0;
};

// The same of int32s.
struct Int32s {
    const int32_t *data = nullptr;
    std::size_t size = 0;
};

namespace detail {
struct TableInternals;
struct TableDigest;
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

    // A built table again from the arrays of one (as a host keeps them, or
    // sends them to another process): built anew from its levels, which are
    // sorted already, so that it keeps a built table's promise; refused
    // with input_error, naming the level, unless building gives back the
    // very arrays.
    static LevelTable restore(Int32s counts, Doubles values, Doubles weights, Doubles bounds);
    // The same for arrays that crossed to another process with the digest
    // of the table they were taken from, the table's identity and the
    // checksum of its arrays: refused also, with ErrorKind::wire, unless
    // the table restored has that very digest.
    static LevelTable restore(Int32s counts, Doubles values, Doubles weights, Doubles bounds,
                              const std::string &digest);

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
    // 64 hex digits, the SHA-256 of the table's arrays and whether it was
    // built: equal tables, in any process and on any machine, have the same
    // digest, and no two different tables are known to share one.  Formed
    // on first use (some 3.5 ms a megabyte of arrays), by any thread.
    const std::string &digest() const;
    // Whether the two are the same table: built alike, their arrays equal
    // bit for bit.
    bool same_as(const LevelTable &other) const;

private:
    LevelTable() = default;
    void describe_levels();

    std::vector<int32_t> counts_, offsets_;
    std::vector<double> values_, weights_, bounds_;
    bool built_ = false;
    std::shared_ptr<detail::TableDigest> digest_;  // shared by copies, whose arrays are the same
    // Per level, for the estimates of where the work lies: log2 of the
    // largest positive finite value (-inf when there is none), and the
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
// Product sums
// ---------------------------------------------------------------------------

// Called on the calling thread about every `progress_interval_ms` with the
// units of work done and their total, and once more when all are done;
// returning false cancels the call.  The total is 0 while the work is
// still being planned (meet counts its lists' sizes).  An exception the
// callback throws also cancels the call and leaves it once the threads
// have stopped.
using ProgressFn = std::function<bool(std::size_t done, std::size_t total)>;

// Which combinations a sum is over: those whose product is at least the
// threshold (upper), or at most (lower).
enum class Tail { upper, lower };

// How a combination's product is compared with the threshold.
enum class Comparison {
    // The single-precision test: the walk's product, formed level by level
    // from 1.0 in binary64, and the threshold, each rounded to binary32,
    // float32(product) >= float32(threshold) for the upper tail and <= for
    // the lower.  Beyond binary32's normal range it tells products apart
    // no more, and warns.
    single,
    // The exact real product of the items' values against the threshold:
    // ties pass in both tails.
    exact,
    // Options' default: exact for a built table, single for a raw one (the
    // only comparison its walk answers).  An explicit exact on a raw table
    // is refused.
    automatic,
};

// How prodsum sums a table.
enum class Method {
    // The module's walk, split over threads: the bits of one
    // prodrecfunction call, one step per qualifying combination.
    walk,
    // Meet in the middle, for built tables: the combinations of the lower
    // levels sorted once by value product, so that each path through the
    // upper levels finds its qualifying partners by one search and a
    // prefix sum of their weights.  The same combinations as the walk on a
    // built table; their weight products added without rounding but for
    // the lower lists' double-double prefix sums, within the bound that
    // docs/cxx.md states ("The sum and its error bound"), not the walk's
    // bits.  Its bits are the same for every thread count, run and
    // executor, and do not depend on the caller's rounding mode: it rounds
    // to nearest on its own.  Every tail and comparison.
    meet,
    // The walk level by level with equal partial products merged, for
    // built tables: each distinct product carries the summed weight of its
    // paths, so that the cost grows with the distinct partial products, not
    // with the combinations, and every threshold comes from one pass.  The
    // same combinations as the walk (or, comparing exactly, as the exact
    // products decide), their weights summed within the bound docs/cxx.md
    // states ("Merging equal products").  Every tail and comparison.
    merge,
    // The method the layer's cost estimates choose (docs/cxx.md, "The
    // automatic choice"): the walk for raw tables and for walks of few
    // leaves; else the cheaper by estimate of the walk (where it answers
    // the event) and meet, unless merge, tried first within a budget of
    // states in proportion to that cost, ends within it.  The same method,
    // and so the same bits, for the same table, thresholds and options on
    // every machine and thread count (chosen_method() says which).
    automatic,
};

// The methods and events by name, as every host spells them: the layer's
// one table of them, which the Python and R packages read rather than
// keep their own.  methods() lists every value of Method that prodsum
// takes, Method::automatic last; tails() and comparisons() the events'
// parts a host offers (Comparison::automatic, a default, is named "auto").
const std::vector<Method> &methods();
const std::vector<Tail> &tails();
const std::vector<Comparison> &comparisons();
const char *name_of(Method method);
const char *name_of(Tail tail);
const char *name_of(Comparison comparison);
// The value of that name; input_error naming those there are otherwise.
Method method_named(const std::string &name);
Tail tail_named(const std::string &name);
Comparison comparison_named(const std::string &name);
// Whether the method answers the event (Method::automatic: every event;
// Comparison::automatic: as it resolves on a built table, exact).
bool answers(Method method, Tail tail, Comparison comparison);
// Whether the method keeps lists or states whose memory a limit bounds
// (meet, merge, and automatic, which may choose either).
bool takes_memory_limit(Method method);

// Options come as policy objects, each of one concern; Options gathers
// them, so that options.threads, options.tail and the rest read as they
// always have, and the layer hands each method only its own.

// Run control: where and how a call runs and reports, never what it
// answers, nor any sum's bits.
struct RunControl {
    unsigned threads = 0;              // 0: every processor this process may run on, and never more
    ProgressFn progress;               // may be empty; returning false cancels the call
    unsigned progress_interval_ms = 100;
    WarningFn warning;                 // may be empty: warnings are dropped
};

// The event: which combinations a sum is over.  The defaults answer
// P(product >= threshold) as asked: on a built table the exact
// comparison, which compares the products themselves at any threshold,
// and on a raw one the single-precision test, all that its arrays carry.
struct EventOptions {
    Tail tail = Tail::upper;
    Comparison comparison = Comparison::automatic;
};

// Each method's own limits, as SQLite's sqliteLimit.h has them: each with
// its unit, its bounds and its reason; 0 for a byte limit is "none given",
// the default that is the same on every machine.  No limit changes what
// another means.
//
// | limit                 | unit    | bounds   | default  | what it bounds                     |
// |-----------------------|---------|----------|----------|------------------------------------|
// | least_leaves_per_task | leaves  | [0, inf) | 2^17     | the walk's split (0: every walk)   |
// | meet_list_bytes       | bytes   | size_t   | 0: 1 GiB | meet's list: moves its split, warns|
// | meet_few_nodes        | switch  |          | true     | meet's leaf-by-leaf small tables   |
// | merge_state_bytes     | bytes   | size_t   | 0: 1 GiB | merge's states: refuses beyond     |
// | bounds_window_bytes   | bytes   | size_t   | 0: 1 GiB | the bounds' windows: ends refining |
// | step_limit            | steps   | uint64   | 0: none  | the bounds' grid steps             |
struct WalkLimits {
    // How finely walks are split: no finer than about this many expected
    // leaves a task, since the module starts each task as a walk of its
    // own on its SSE2 lanes and tiny tasks cost more than they gain.  0
    // splits every walk for the threads, however small, and starts them at
    // once.  The walk's bits do not depend on it.
    double least_leaves_per_task = 1 << 17;
};
struct MeetLimits {
    // The most memory, in bytes, that meet's sorted list of lower
    // combinations may take, with its sort and its prefix sums.  0 chooses
    // the split as on every machine, for lists of up to default_list_bytes,
    // and moves it only where this machine cannot hold such a list (its
    // memory, an address-space limit), with a warning.  Where a list would
    // not fit, more levels are walked and fewer listed, down to none; the
    // split decides how the weight products are added, so a limit that
    // moves it changes the sums' last bits, and a warning says so.
    std::size_t meet_list_bytes = 0;
    // Whether a table whose walk has at most 1024 nodes is met at nlevels,
    // its leaves summed one by one with no list or thread to set up (a few
    // microseconds); false plans it as any other table.  Its sums' last
    // bits may differ: the tests turn it off to plan small tables.
    bool meet_few_nodes = true;
};
struct MergeLimits {
    // The most its states may take, in bytes (0: default_list_bytes on
    // every machine); past it merge refuses the table with input_error.
    // Merge's sums do not depend on it.
    std::size_t merge_state_bytes = 0;
};
struct BoundsLimits {
    // The most that prodsum_bounds' grid windows may take, in bytes (0:
    // default_list_bytes, or this machine's room where it holds less), and
    // the most grid steps (a bin's weight times an item's, over every level
    // and pass) its refinement may take (0: no limit but memory and the
    // finest grid).  Either ends the refinement, with a warning where the
    // bounds did not converge.
    std::size_t bounds_window_bytes = 0;
    std::uint64_t step_limit = 0;
};

struct Options : RunControl, EventOptions, WalkLimits, MeetLimits, MergeLimits, BoundsLimits {
    // Method::automatic: the method the estimates choose.  Give
    // Method::walk and Comparison::single for the module's bits.
    Method method = Method::automatic;
    // A compatibility view that sets every method's memory limit at once:
    // meet_list_bytes, merge_state_bytes and bounds_window_bytes, each
    // where it is left 0.  Beside its own limit a call takes at most
    // memory_beyond_limit (meet's upper walks, its tasks, ...).
    std::size_t memory_limit = 0;
};

// The list size for which meet chooses its split without a memory limit.
constexpr std::size_t default_list_bytes = std::size_t{1} << 30;

// What a method may take beyond its memory limit (or default_list_bytes
// where it has none): meet beside its list (the upper walks' chunks,
// 32 MiB in all, its tasks and the list's parts), merge beside its states
// and the bounds beside their windows.  A call's peak memory stays within
// the table, the limit and this.
constexpr std::size_t memory_beyond_limit = std::size_t{32} << 20;

// The number of threads that `threads` stands for: as many as there are
// processors this process may run on (on Linux its affinity mask, as
// taskset and cpusets set it; elsewhere the hardware's threads) for 0 or
// any larger count, which would gain nothing and take a stack and buffers
// a thread; fewer where asked.  No method's bits depend on it.
unsigned thread_count(unsigned threads);

// The sum for each threshold, by options.method on options.threads
// threads.  The walk gives prodrecfunction's bits, in the caller's
// rounding mode (worker threads take it), and runs a walk too small to
// gain as one call on the calling thread.  On cancellation no task is
// started any more, the threads are joined and `cancelled` is thrown.
// For a built table a NaN threshold gives NaN (the threshold itself), by
// any method: no combination passes it, and 0 would read as a sum over
// combinations that failed; thresholds beyond binary32's normal range
// warn (options.warning).
double prodsum(const LevelTable &table, double threshold, const Options &options = {});
std::vector<double> prodsum(const LevelTable &table, const std::vector<double> &thresholds,
                            const Options &options = {});

// The method that options.method stands for on this table and these
// thresholds: itself, or for Method::automatic the one its estimates
// choose.  Throws input_error where no method answers the options (the
// walk answers the upper tail by the single comparison only).
Method chosen_method(const LevelTable &table, const std::vector<double> &thresholds, const Options &options = {});

// The product's whole distribution for a built table: every distinct
// product the walk forms (level by level from 1.0 in binary64, merged
// where equal; ±0 as +0), ascending, with the summed weight products of
// the combinations that give it, within the bound of Method::merge.
// options: run control, and merge_state_bytes (or memory_limit): the
// states merge may hold.
struct Distribution {
    std::vector<double> products, weights;
};
Distribution distribution(const LevelTable &table, const Options &options = {});

// A distribution's weights as probabilities, as a distribution object of
// a host reads them: weights[i] is the weight of the i-th point of an
// ascending support (its natural logarithm where log, -inf for 0), any
// numbers not negative, so that each probability is relative to their
// total.  pmf[i] = w_i / total; cdf[i] = P(X <= x_i), the weights summed
// from the bottom; sf[i] = P(X > x_i), summed from the top, so that each
// tail is accurate where it is tiny; log_pmf, log_cdf and log_sf their
// natural logarithms, formed from the same sums with an exponent of their
// own, so that they hold probabilities far below binary64's range (a tail
// above 1/2 takes its logarithm as log1p of minus the other tail).
// cdf.back() is exactly 1 and sf.back() exactly 0.  Every sum is of
// numbers with an exponent of their own (no weight or sum overflows or
// underflows on the way), rounded to nearest at each step: a tail of k
// weights, and the total of all n, within (k - 1) 2^-53 and (n - 1) 2^-53
// relatively, then one quotient rounded once and one rounding to a double
// (or a logarithm, within a few units of 2^-52 absolutely); docs/cxx.md,
// "Distributions as probabilities".  A weight given as a logarithm is
// exponentiated first, within 2 units of 2^-53 relatively.  total is the
// weights' sum (infinite where it lies beyond binary64, or 0 below it),
// log_total its logarithm.  Where the total is 0 (every weight 0) or
// infinite, no probability exists: every one is NaN, and `warning` is
// called with a Warning::Kind::precision.  Throws input_error, naming the
// point, for a NaN weight, a negative one (not in logarithms), or a
// logarithm beyond +-2^52.  The same bits on every machine.
struct DistributionTails {
    double total = 0, log_total = 0;
    std::vector<double> pmf, cdf, sf, log_pmf, log_cdf, log_sf;
};
DistributionTails distribution_tails(Doubles weights, bool log = false, const WarningFn &warning = {});
DistributionTails distribution_tails(const Distribution &distribution, const WarningFn &warning = {});

// The mean and the variance of the distribution of those weights over the
// support (doubles, each finite), relative to the weights' total: sums of
// the exact products of each point (and of its distance from the mean,
// rounded once, squared) with its weight, every weight scaled by the
// largest, rounded once each, and their quotients rounded once: the mean
// within 3 units of 2^-53 of |mean| and the variance within 6 units of
// its own relatively, plus the square of the mean's error, beside the
// error of weights given as logarithms (2^-52 relatively each).  NaN for
// both where the total is 0 or infinite, or the support empty; an
// infinite point of positive weight (a score sum beyond binary64) makes
// the mean that infinity (NaN beside one of the other sign) and the
// variance infinite.  Throws input_error for supports and weights of
// different lengths, a NaN point, and the weights' refusals above.
struct DistributionMoments {
    double mean = 0, var = 0;
};
DistributionMoments distribution_moments(Doubles support, Doubles weights, bool log = false);
DistributionMoments distribution_moments(const Distribution &distribution);

// ---------------------------------------------------------------------------
// Certified bounds
// ---------------------------------------------------------------------------

// For each threshold, lower[i] <= S <= upper[i], where S is the exact sum of
// the exact weight products of exactly the combinations of the event
// (options.tail and options.comparison), for a built table whose weights
// are finite and not negative.  Each level's log2-values are rounded down
// onto a grid for one bound and up for the other, the levels' weights
// convolved on it, and the grid halved until upper - lower <= rtol * upper
// for every threshold, or until options.bounds_window_bytes (or
// memory_limit; 0: default_list_bytes, or this machine's room where it
// holds less, as for meet), options.step_limit or a pass that cannot be
// allocated stops it;
// converged[i] says which.  Every rounding of the arithmetic is accounted
// for (docs/cxx.md, "Certified bounds").  Options: tail, comparison,
// run control, the event and BoundsLimits.  A NaN threshold gives NaN
// bounds; the bits are the same for every thread count, run and machine
// that the refinement's memory does not stop.  Throws input_error
// for a raw table, rtol outside (0, 1), or a weight that is negative,
// infinite or NaN.
struct Bounds {
    std::vector<double> lower, upper;
    std::vector<char> converged;
};
Bounds prodsum_bounds(const LevelTable &table, const std::vector<double> &thresholds, double rtol = 1e-6,
                      const Options &options = {});

// ---------------------------------------------------------------------------
// Combined p-values of discrete tests
// ---------------------------------------------------------------------------

// Which outcomes a test's p-value counts as at least as extreme as the
// observed one: those above it (greater), below it (less), or those no
// more probable (two-sided).
enum class Alternative { greater, less, two_sided };

// The relative tolerance within which two numbers of a discrete test count
// as equal: two-sided p-values count the outcomes of probability at most
// pmf[i] * (1 + tie_rtol) as no more probable than outcome i, and an
// observed p-value is the attainable one within tie_rtol of it.  1e-7 is
// R's fisher.test's and binom.test's and scipy's binomtest's: outcomes
// meant to be equally likely differ in the last bits of a host's pmf, and
// a host's p-value differs from the exact sum of its outcomes by its own
// roundings, far less than 1e-7.  Values in [0, 1).
constexpr double default_tie_rtol = 1e-7;

// Throws input_error, naming tie_rtol, unless it lies in [0, 1): the check
// that pvalue_level and combine_pvalues make first.
void check_tie_rtol(double tie_rtol);

// A pmf's probabilities, added exactly, may differ from 1 by at most
// pmf_total_slack_per_outcome times the number of outcomes: 8 units of
// binary64's relative rounding 2^-53 per outcome, which takes the pmfs
// that scipy.stats and R's d functions compute (a few units off in the
// total where the exact pmf sums to 1) and refuses a pmf of another total,
// such as counts or a pmf truncated where its tail matters.
constexpr double pmf_total_slack_per_outcome = 0x1p-50;

// A discrete test's attainable p-values, ascending and distinct, with the
// probabilities under its null hypothesis that it takes them: the level
// such a test makes in a table whose products are products of p-values.
struct PvalueLevel {
    std::vector<double> pvalues, probabilities;
};

// The attainable p-values of a test whose statistic takes, under the null
// hypothesis, the values of its ordered support with probabilities `pmf`
// (finite, not negative, adding up to 1 within pmf_total_slack_per_outcome
// per outcome): for outcome i, the sum of pmf[j] over j >= i (greater),
// j <= i (less), or over the j with pmf[j] <= pmf[i] * (1 + tie_rtol)
// (two-sided, the test of R's fisher.test and binom.test).  Each sum is
// exact, rounded once, and at most 1 (a sum above it, from a pmf whose
// roundings add up to more than 1, is 1); outcomes of equal p-value are
// one, their probabilities summed.  Throws input_error with the entry at
// fault as its item, or naming the total, or a tie_rtol outside [0, 1).
PvalueLevel pvalue_level(Doubles pmf, Alternative alternative, double tie_rtol = default_tie_rtol);

// The ways of combining independent tests' p-values into one statistic,
// those of scipy.stats.combine_pvalues, with its names and definitions
// (p_i test i's p-value, Z_i = normal_isf(p_i) its z-score):
//   fisher            -2 sum log p_i            (large is extreme)
//   pearson            2 sum log(1 - p_i)       (scipy's sign: values near
//                                                0, from small p_i, are
//                                                extreme)
//   tippett            min p_i                  (small is extreme)
//   stouffer           sum w_i Z_i / sqrt(sum w_i^2)   (large is extreme)
//   mudholkar_george   -sum log p_i + sum log(1 - p_i) (large is extreme)
enum class Combination { fisher, pearson, tippett, stouffer, mudholkar_george };
const char *name_of(Combination combination);

// What combine_pvalues takes beside Options.
struct CombineOptions {
    Combination method = Combination::fisher;
    // Stouffer's weights, one per test, finite, not negative and not all 0
    // (empty: all 1); refused for the other combinations, as scipy refuses
    // them.  scipy takes negative weights too, which turn a test's
    // direction round: a discrete test's p-value of 1, which it takes with
    // a probability above 0, would then make the statistic +inf.
    std::vector<double> weights;
    // The relative tolerance within which an observed p-value stands for
    // an attainable one, and statistics count as tied (see combine_pvalues).
    double tie_rtol = default_tie_rtol;
    // Where no exact method finishes within max_seconds of one core by the
    // layer's estimate (or within this process's memory), certified bounds
    // within a relative rtol of each other bracket the p-value instead, with
    // a warning (Warning::Kind::bounds).  rtol in (0, 1), max_seconds at
    // least 0 (0: bounds wherever no sum is at hand without them: tippett's
    // closed form is, and so is Fisher's where the automatic choice's trial
    // of merge ended within its budget; infinity: never bounds).
    double rtol = 1e-2;
    double max_seconds = 60;
};

// The exact probability, under the null hypotheses of n independent
// discrete tests, that the combined statistic is at least as extreme as
// the observed one (ties included): the combined p-value for discrete
// tests, where the continuous laws that scipy.stats.combine_pvalues
// assumes do not hold.  nulls[i] is test i's level (pvalue_level): its
// attainable p-values in [0, 1] and their probabilities, a pmf as
// pvalue_level takes one.  observed[i] is test i's observed p-value as a
// test function gives it: it stands for the attainable p-value nearest it
// within a relative tie_rtol (|p - v| <= tie_rtol * max(p, v)), and one
// with none is refused, naming the nearest.  The statistic is that of the
// attainable p-values.
//
// How each is summed (docs/cxx.md, "Combined p-values"):
//  - fisher: the lower tail of a level table whose products are products
//    of p-values, compared exactly with the observed product.
//  - pearson, stouffer, mudholkar_george: the upper tail of a score table,
//    each test a level whose items are the statistic's terms of its
//    attainable p-values (log1p(-p); w Z; log1p(-p) - log p), each a
//    double computed once, so that the sums compared are the exact sums of
//    those doubles, and tests of one null tie exactly.  The threshold is
//    the observed combination's exact sum, less an atol of
//    statistic_tie_ulps units of 2^-53 of the largest sum of magnitudes
//    the terms can make (0 where tie_rtol is 0): it takes the sums that are
//    equal in exact arithmetic but whose terms were rounded apart.  Terms
//    of -inf (p = 1) reach no threshold but -inf, which every combination
//    reaches: an observed p-value of 1 gives the product of the nulls'
//    totals (each an exact sum rounded once; the product exact, rounded
//    once), by "closed_form"; at +inf none does (0).  A term of +inf with
//    a probability above 0 is refused.
//  - tippett: the closed form 1 - prod_i P_i(p_i > t), as
//    T (-expm1(sum log(u_i / T_i))) with T the exact product of the
//    nulls' totals T_i and u_i the exact sum of test i's probabilities
//    above t (log1p(-q_i / T_i) where q_i, the rest, is the smaller):
//    within a relative 2^-49 of the exact sum.  Attainable p-values within
//    tie_rtol of t count as at most t.
// options.method: meet or merge to ask for one (fisher, and the score
// tables); otherwise the exact method the layer's estimates choose, or
// where that would take more than max_seconds, the bounds.
// Refusals carry the test as their level and, in its null, the entry as
// their item; their kind() says which input is at fault:
// ErrorKind::observed_pvalue, ErrorKind::null_pvalue,
// ErrorKind::probability or ErrorKind::weight (input for the rest, such as
// the numbers of tests, nulls and weights).
struct CombinedPvalue {
    double statistic;  // the combination's statistic, as scipy defines it, of the attainable p-values
    double pvalue;     // the sum where exact, else the bounds' upper end (a conservative p-value)
    double lower, upper;
    bool exact;
    std::string method;  // "meet", "merge", "closed_form" (tippett) or "bounds"
};
CombinedPvalue combine_pvalues(const std::vector<double> &observed, const std::vector<PvalueLevel> &nulls,
                               const Options &options, const CombineOptions &combine);
// Fisher's combination with CombineOptions{} but for tie_rtol.
CombinedPvalue combine_pvalues(const std::vector<double> &observed, const std::vector<PvalueLevel> &nulls,
                               const Options &options = {}, double tie_rtol = default_tie_rtol);

// The atol of the score tables' combinations, in units of 2^-53 of the
// largest sum of the terms' magnitudes: 2^10.  Each term is within a few
// units of its own last place (log, log1p and normal_isf, and the weight's
// product), so sums that are equal in exact arithmetic lie within some n
// such units of the largest magnitudes, far within 2^10 for any number of
// tests the bounds answer; sums that lie this close without being equal
// are counted with them, moving the p-value by the probability of a band
// 2^-43 wide relative to the statistic's range.
constexpr double statistic_tie_ulps = 0x1p10;

// ---------------------------------------------------------------------------
// Sums in batches that run anywhere
// ---------------------------------------------------------------------------

// Where a plan's batches run: `count` workers that run one batch at a time
// on `threads` threads each.  Where the table travels with every batch
// (an executor that cannot keep it between batches), fewer, larger batches
// pay.
struct Workers {
    std::size_t count = 1;
    unsigned threads = 1;
    bool table_in_every_batch = false;
};

// Some of a plan's tasks, as bytes that name their table (its digest),
// their plan (a random id) and their place in it, with a checksum.
struct Batch {
    std::vector<unsigned char> bytes;
    std::size_t tasks;  // for progress
};

namespace detail {
class MethodPlan;
struct Kept;
struct PlannedSum;
}

// Score tables (tarvolo/scores.hpp), whose sums plan as well.
class ScoreTable;
struct ScoreOptions;

// prodsum's sum of a table for each threshold, cut into batches for
// workers, by any method (merge's is one batch): the batches, as bytes, run anywhere and in
// any order with Worker::run, and fold() adds their results up to the bits
// of prodsum with the same table, thresholds and options (the walk's in
// the rounding mode in force where the plan is made and the batches run).
// Options: the method, the event and the methods' limits as for prodsum;
// progress and threads serve the planning, which counts a meet's lists.
class Plan {
public:
    Plan(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
         const Workers &workers);
    // The same of a score table's prodsum (tarvolo/scores.hpp), whose
    // batches a ScoreWorker runs.
    Plan(const ScoreTable &table, const std::vector<double> &thresholds, const Options &options,
         const ScoreOptions &score_options, const Workers &workers);
    const std::vector<double> &thresholds() const { return thresholds_; }
    // What prodsum would warn of.
    const std::vector<Warning> &warnings() const { return warnings_; }
    const std::vector<Batch> &batches() const { return batches_; }
    // The sums, from results[b], batch b's result; throws input_error,
    // naming the batch, for a result that is not the one of this plan's
    // batch b (another batch's, another plan's) or whose checksum fails.
    // What only the results tell, and prodsum warns of after the work (a
    // score table's sums that doubles do not hold), is added to `after`
    // where it is given.
    std::vector<double> fold(const std::vector<std::vector<unsigned char>> &results,
                             std::vector<Warning> *after = nullptr) const;

private:
    // Frames the planned batches under a new plan id and the method's tag.
    void take(detail::PlannedSum planned, uint64_t wire_tag);

    std::vector<double> thresholds_;
    std::string digest_;
    uint64_t id_high_ = 0, id_low_ = 0;  // the plan's id, which its batches and results carry
    uint64_t wire_tag_ = 0;  // the method's, in every frame
    std::vector<Warning> warnings_;
    std::vector<Batch> batches_;
    std::shared_ptr<const detail::MethodPlan> method_;
};

// Where batches run: a table, and what its batches need and build once for
// it (meet's lower lists, the last few used), kept for the batches after.
// run() may be called from any number of threads at once.
class Worker {
public:
    // memory_limit: the most that a batch's meet list or merge states may
    // take here, whatever the batch asks for (0: as prodsum takes 0, the
    // default list size where this machine holds it).
    explicit Worker(LevelTable table, std::size_t memory_limit = 0);
    const LevelTable &table() const { return *table_; }
    std::size_t memory_limit() const { return memory_limit_; }
    // A batch's result, on options.threads threads with progress and
    // cancellation as prodsum has them.  Throws input_error for a batch
    // that is not one (cut short, changed on the way: its checksum fails),
    // is one of another table, or asks for what does not fit the table or
    // the worker's memory limit; all of that is checked before any work.
    std::vector<unsigned char> run(const unsigned char *batch, std::size_t size, const Options &options = {}) const;

    // This process's Worker of `table` for batches within `memory_limit`,
    // kept for the batches and calls after with what it builds: one per
    // table, however often the table arrives (a Worker kept under its
    // digest serves only the very table, compared whole, and where it
    // keeps that memory limit; else one is made in its place).  The last
    // kept_tables used are kept, the least recently used beyond them
    // freed with their lists once no caller holds them.  Any thread.
    static std::shared_ptr<const Worker> kept(const LevelTable &table, std::size_t memory_limit);
    // The Worker kept for the table of this digest, made the most recently
    // used, within this memory limit (one kept within another gives way to
    // one of its table within this one); null where none is.
    static std::shared_ptr<const Worker> kept(const std::string &digest, std::size_t memory_limit);
    // The digests of the tables kept, the most recently used first.
    static std::vector<std::string> kept_digests();
    static constexpr std::size_t kept_tables = 3;

private:
    std::shared_ptr<const LevelTable> table_;
    // What each method keeps between batches, by its row in the registry.
    std::vector<std::shared_ptr<detail::Kept>> kept_;
    std::size_t memory_limit_;
};

// The library's version, "major.minor.patch".
const char *version();

}

#endif
