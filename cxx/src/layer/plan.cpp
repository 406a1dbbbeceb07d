// Sums by either method: prodsum here, or a Plan's batches run by Workers anywhere and folded.
#include <algorithm>
#include <cmath>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "layer/automatic.h"
#include "layer/bytes.h"
#include "layer/event.h"
#include "layer/method.h"
#include "layer/tuning.h"
#include "layer/warnings.h"

namespace tarvolo {

unsigned thread_count(unsigned threads)
{
    if (threads > 0)
        return threads;
#ifdef __linux__
    // The processors this process may run on (taskset, cgroups' cpusets),
    // which may be fewer than the machine's.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    // Asked once: glibc reads it from /sys.
    static const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
    return hardware;
}

Method chosen_method(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    const Options o = detail::resolved(table, options);
    const Method method = o.method == Method::automatic
                              ? detail::choose_method(table, detail::thresholds_of(thresholds), o).method
                              : o.method;
    detail::check_event(method, detail::event_of(o));
    return method;
}

namespace detail {

namespace {

// The sums by a method that is not automatic.
std::vector<double> sums_by(Method method, const LevelTable &table, const std::vector<Threshold> &thresholds,
                            const Options &options)
{
    check_event(method, event_of(options));
    Options by = options;
    by.method = method;
    switch (method) {
    case Method::meet:
        return meet_sums_of(table, thresholds, by);
    case Method::merge:
        return merge_sums(table, thresholds, by);
    default: {
        std::vector<double> values;
        for (const Threshold &t : thresholds)
            values.push_back(t.value);
        return walk_sums(table, values, by);
    }
    }
}

}

std::vector<double> sums_of(const LevelTable &table, const std::vector<Threshold> &thresholds, const Options &options)
{
    issue(options, underflow_warnings(table, thresholds, options.comparison));
    if (options.method != Method::automatic)
        return sums_by(options.method, table, thresholds, options);
    Choice choice = choose_method(table, thresholds, options);
    return choice.sums ? std::move(*choice.sums) : sums_by(choice.method, table, thresholds, options);
}

}

std::vector<double> prodsum(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
{
    return detail::sums_of(table, detail::thresholds_of(thresholds), detail::resolved(table, options));
}

double prodsum(const LevelTable &table, double threshold, const Options &options)
{
    return prodsum(table, std::vector<double>{threshold}, options).front();
}

Plan::Plan(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
           const Workers &workers)
    : thresholds_(thresholds)
{
    if (workers.count == 0)
        throw input_error("a plan needs at least one worker");
    // Refused here as prodsum refuses it, before any planning; Method::automatic
    // is planned as the method it stands for, as prodsum sums it.
    Options chosen = detail::resolved(table, options);
    chosen.method = chosen_method(table, thresholds, chosen);
    detail::PlannedSum planned = chosen.method == Method::meet    ? detail::plan_meet(table, thresholds, chosen, workers)
                                 : chosen.method == Method::merge ? detail::plan_merge(table, thresholds, chosen, workers)
                                                                  : detail::plan_walk(table, thresholds, chosen, workers);
    warnings_ = detail::underflow_warnings(table, detail::thresholds_of(thresholds), chosen.comparison);
    warnings_.insert(warnings_.end(), planned.warnings.begin(), planned.warnings.end());
    batches_ = std::move(planned.batches);
    method_ = std::move(planned.method);
}

std::vector<double> Plan::fold(const std::vector<std::vector<unsigned char>> &results) const
{
    return method_->fold(results);
}

Worker::Worker(LevelTable table)
    : table_(std::make_shared<const LevelTable>(std::move(table))), lists_(detail::new_list_cache())
{
}

std::vector<unsigned char> Worker::run(const unsigned char *batch, std::size_t size, const Options &options) const
{
    detail::ByteReader in(batch, size, "a batch of a plan");
    switch (detail::read_batch_header(in, *table_)) {
    case Method::meet:
        return detail::run_meet_batch(*table_, *lists_, in, options);
    case Method::merge:
        return detail::run_merge_batch(*table_, in, options);
    default:
        return detail::run_walk_batch(*table_, in, options);
    }
}

namespace detail {

namespace {

// The digest's 32 hex digits as two words.
void digest_words(const LevelTable &table, uint64_t &a, uint64_t &b)
{
    const std::string &d = table.digest();
    a = std::stoull(d.substr(0, 16), nullptr, 16);
    b = std::stoull(d.substr(16, 16), nullptr, 16);
}

}

void write_batch_header(ByteWriter &out, Method method, const LevelTable &table)
{
    uint64_t a, b;
    digest_words(table, a, b);
    out.word(batch_tag);
    out.word(method == Method::meet ? 1 : method == Method::merge ? 2 : 0);
    out.word(a);
    out.word(b);
}

Method read_batch_header(ByteReader &in, const LevelTable &table)
{
    in.expect(batch_tag);
    const uint64_t method = in.word();
    if (method > 2)
        in.fail("its method is unknown");
    uint64_t a, b;
    digest_words(table, a, b);
    if (in.word() != a || in.word() != b)
        throw input_error("the batch was planned for another table than the worker's");
    return method == 1 ? Method::meet : method == 2 ? Method::merge : Method::walk;
}

std::size_t batch_count(std::size_t tasks, double expected, const Workers &workers)
{
    if (tasks == 0)
        return 0;
    const double per_worker = workers.table_in_every_batch ? 1 : tuning::batches_per_worker;
    const double count = static_cast<double>(workers.count);
    double wanted = per_worker * count;
    if (expected > 0) {
        // Big enough batches for the workers to balance their loads, and
        // none so big that an interrupt or a lost worker waits long.
        const double by_size =
            std::ceil(expected / (tuning::most_leaves_per_batch_thread * std::max(workers.threads, 1u)));
        const double for_balance = std::min(wanted, std::floor(expected / tuning::least_leaves_per_batch));
        wanted = std::max({1.0, by_size, for_balance});
    }
    return !(wanted < static_cast<double>(tasks)) ? tasks : static_cast<std::size_t>(wanted);
}

}

}
