// Score tables' sums in batches: merge as one batch, meet cut by thresholds, run on a ScoreWorker and folded into prodsum's bits.
//
// A batch's body, after the frame every batch has (layer/method.h):
//
//   method      Method::merge or Method::meet, as its number: chosen when
//               the plan is made, as prodsum chooses it for all the
//               thresholds (automatic's trial of merge prunes by all)
//   tail        0 upper, 1 lower
//   atol        a double
//   log         0 or 1
//   memory      the plan's memory_limit (0: default_list_bytes)
//   count       then that many thresholds, doubles
//
// and its result's body: the count, that many sums, then how many of them
// lie beyond binary64's largest double and below its normal range, which
// the fold warns of for all the batches at once.
#include <algorithm>
#include <cmath>

#include "layer/bytes.h"
#include "layer/method.h"
#include "layer/registry.h"
#include "scores/states.h"
#include "tarvolo/scores.hpp"

namespace tarvolo {

namespace {

using detail::ByteReader;
using detail::ByteWriter;

// Score tables' route in the registry, whose tag their frames carry.
const detail::MethodRow &scores_row() { return detail::route_row("scores"); }

std::size_t budget_of(std::size_t memory_limit) { return memory_limit ? memory_limit : default_list_bytes; }

struct ScoreBatch {
    Method method;
    Tail tail;
    ScoreOptions score_options;
    std::size_t memory_limit;
    std::vector<double> thresholds;
};

void write_batch(ByteWriter &out, const ScoreBatch &b, const double *thresholds, std::size_t count)
{
    out.word(static_cast<uint64_t>(b.method));
    out.word(b.tail == Tail::upper ? 0 : 1);
    out.number(b.score_options.atol);
    out.word(b.score_options.log ? 1 : 0);
    out.word(b.memory_limit);
    out.word(count);
    for (std::size_t k = 0; k < count; ++k)
        out.number(thresholds[k]);
}

ScoreBatch read_batch(ByteReader &in)
{
    ScoreBatch b;
    const uint64_t method = in.word(), tail = in.word();
    if (method != static_cast<uint64_t>(Method::merge) && method != static_cast<uint64_t>(Method::meet))
        in.fail("it asks for a method that sums no score table");
    if (tail > 1)
        in.fail("it asks for a tail that is none");
    b.method = static_cast<Method>(method);
    b.tail = tail == 0 ? Tail::upper : Tail::lower;
    b.score_options.atol = in.number();
    const uint64_t log = in.word();
    if (log > 1)
        in.fail("it asks for neither sums nor logarithms");
    b.score_options.log = log == 1;
    b.memory_limit = static_cast<std::size_t>(in.word());
    b.thresholds.resize(in.count(8));
    for (double &t : b.thresholds)
        t = in.number();
    in.end();
    return b;
}

// The batches' thresholds in order, each batch a run of them: their
// results side by side are the sums, and their counts of sums beyond
// doubles add up to prodsum's.
class ScoreBatches : public detail::MethodPlan {
public:
    explicit ScoreBatches(std::vector<std::size_t> sizes) : sizes_(std::move(sizes)) {}

    std::vector<double> fold(std::vector<ByteReader> &results) const override
    {
        std::vector<Warning> dropped;
        return fold_warning(results, dropped);
    }

    std::vector<double> fold_warning(std::vector<ByteReader> &results, std::vector<Warning> &after) const override
    {
        std::vector<double> sums;
        detail::RangeCounts range;
        for (std::size_t b = 0; b < results.size(); ++b) {
            ByteReader &r = results[b];
            const std::size_t count = detail::result_count(r, sizes_[b], 8);
            for (std::size_t k = 0; k < count; ++k)
                sums.push_back(r.number());
            const uint64_t overflow = r.word(), underflow = r.word();
            if (overflow > count || underflow > count - overflow)
                r.fail("it counts more sums beyond doubles than it holds");
            range.overflow += static_cast<std::size_t>(overflow);
            range.underflow += static_cast<std::size_t>(underflow);
            r.end();
        }
        const std::vector<Warning> warnings = detail::range_warnings(range, sums.size(), "sums");
        after.insert(after.end(), warnings.begin(), warnings.end());
        return sums;
    }

private:
    std::vector<std::size_t> sizes_;
};

}

Plan::Plan(const ScoreTable &table, const std::vector<double> &thresholds, const Options &options,
           const ScoreOptions &score_options, const Workers &workers)
    : thresholds_(thresholds), digest_(table.digest())
{
    if (workers.count == 0)
        throw input_error("a plan needs at least one worker");
    // The options checked, and the method chosen, as prodsum does both.
    const std::size_t n = thresholds.size();
    ScoreBatch batch{chosen_method(table, thresholds, options, score_options), options.tail, score_options,
                     options.memory_limit, {}};
    // Merge forms its states once for every threshold: one batch.  Meet's
    // sum of a threshold is one pass of its own over both halves, so that
    // any cut by thresholds gives prodsum's bits; each batch merges the
    // halves anew, so one batch a worker.
    const std::size_t count = n == 0 ? 0 : batch.method == Method::merge ? 1 : std::min(n, workers.count);
    detail::PlannedSum planned;
    std::vector<std::size_t> sizes;
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t first = n * b / count, end = n * (b + 1) / count;
        ByteWriter bytes;
        write_batch(bytes, batch, thresholds.data() + first, end - first);
        planned.batches.push_back({bytes.take(), end - first});
        sizes.push_back(end - first);
    }
    planned.method = std::make_shared<ScoreBatches>(std::move(sizes));
    take(std::move(planned), scores_row().wire_tag);
}

ScoreWorker::ScoreWorker(ScoreTable table, std::size_t memory_limit)
    : table_(std::move(table)), memory_limit_(memory_limit)
{
}

std::vector<unsigned char> ScoreWorker::run(const unsigned char *batch, std::size_t size, const Options &options) const
{
    const detail::OpenedFrame frame =
        detail::open_frame(batch, size, detail::batch_tag, table_.digest(), "a batch of a plan");
    ByteReader in(frame.body, frame.size, "batch " + std::to_string(frame.frame.index) + " of its plan");
    if (frame.frame.method != scores_row().wire_tag)
        in.fail("it is a batch of a level table's plan, which a Worker runs");
    const ScoreBatch b = read_batch(in);
    Options o = options;
    o.method = b.method;
    o.tail = b.tail;
    o.comparison = Comparison::exact;
    o.warning = nullptr;  // the counts go back with the sums
    // The batch's limit, within the worker's own: the sums do not depend
    // on it, only whether the states fit.
    o.memory_limit = std::min(budget_of(b.memory_limit), budget_of(memory_limit_));
    detail::RangeCounts range;
    const std::vector<double> sums = detail::score_sums(table_, b.thresholds, o, b.score_options, range);
    ByteWriter out;
    out.word(sums.size());
    for (double s : sums)
        out.number(s);
    out.word(range.overflow);
    out.word(range.underflow);
    return detail::framed(detail::result_tag, frame.frame, table_.digest(), out.take());
}

}
