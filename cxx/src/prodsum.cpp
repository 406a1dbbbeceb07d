// Product sums on every core: the plans' tasks of one or more walks spread over threads.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "meet_split.h"
#include "table_internals.h"
#include "tarvolo/tarvolo.hpp"
#include "walk_size.h"
#include "warnings.h"

namespace tarvolo {

namespace {

using Clock = std::chrono::steady_clock;

// A walk expected to have fewer leaves than this may end within a
// millisecond or two, sooner than threads would start and gain: the calling
// thread runs it alone for a millisecond before it starts any.
constexpr double few_leaves = 1 << 20;
constexpr auto alone_at_first = std::chrono::milliseconds(1);

// Every task of every walk, in walk order, taken from both ends: worker
// threads take from the front, where a sorted table's largest tasks are,
// and the calling thread, while it works alone, from the back.
class TaskQueue {
public:
    struct Entry {
        std::size_t walk;
        Task task;
    };

    explicit TaskQueue(std::vector<Entry> entries) : entries_(std::move(entries)), back_(entries_.size()) {}

    std::size_t size() const { return entries_.size(); }
    const Entry &operator[](std::size_t k) const { return entries_[k]; }

    // The index of the next task to run, or size() when none is left.
    std::size_t take_front()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return front_ < back_ ? front_++ : entries_.size();
    }
    std::size_t take_back()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return front_ < back_ ? --back_ : entries_.size();
    }

private:
    std::vector<Entry> entries_;
    std::mutex mutex_;
    std::size_t front_ = 0, back_;
};

// Tasks of one or more walks on threads: their results, in queue order.
class Run {
public:
    // thresholds[e.walk] is the threshold of entry e.  expected_leaves, the
    // plans' estimate of the whole work (0 when unknown), decides whether
    // the calling thread tries alone first.
    Run(const LevelTable &table, const std::vector<double> &thresholds,
        std::vector<TaskQueue::Entry> entries, double expected_leaves, const Options &options)
        : table_(table), thresholds_(thresholds), options_(options),
          threads_(thread_count(options.threads)), expected_leaves_(expected_leaves),
          queue_(std::move(entries)), results_(queue_.size()), rounding_(std::fegetround())
    {
    }

    std::vector<double> results()
    {
        const auto started = Clock::now();
        next_report_ = started + interval();
        // With one thread, alone throughout; with more, alone at first
        // where the walks may be short.
        auto alone_until = Clock::time_point::max();
        if (threads_ > 1)
            alone_until = expected_leaves_ > 0 && expected_leaves_ < few_leaves &&
                                  options_.least_leaves_per_task > 0
                              ? started + alone_at_first
                              : started;
        while (!stopped() && Clock::now() < alone_until) {
            const std::size_t k = queue_.take_back();
            if (k == queue_.size())
                break;
            run(k);
            if (Clock::now() >= next_report_)
                report();
        }
        if (!stopped() && done_.load() < queue_.size())
            run_on_threads();
        if (failure_)
            std::rethrow_exception(failure_);
        if (cancelled_)
            throw cancelled();
        if (options_.progress)
            options_.progress(queue_.size(), queue_.size());
        return std::move(results_);
    }

private:
    std::chrono::milliseconds interval() const
    {
        return std::chrono::milliseconds(std::max(options_.progress_interval_ms, 1u));
    }

    bool stopped() const { return stop_.load(); }

    void run(std::size_t k)
    {
        const TaskQueue::Entry &e = queue_[k];
        results_[k] = run_task(table_, thresholds_[e.walk], e.task);
        if (done_.fetch_add(1) + 1 == queue_.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_all();
        }
    }

    // The progress callback, on the calling thread; false or an exception
    // stops the run.
    void report()
    {
        next_report_ = Clock::now() + interval();
        if (!options_.progress)
            return;
        try {
            if (!options_.progress(done_.load(), queue_.size()))
                cancelled_ = true;
        } catch (...) {
            failure_ = std::current_exception();
        }
        if (cancelled_ || failure_)
            stop_.store(true);
    }

    void run_on_threads()
    {
        std::vector<std::thread> workers;
        const std::size_t left = queue_.size() - done_.load();
        for (std::size_t i = 0; i < std::min<std::size_t>(threads_, left); ++i) {
            workers.emplace_back([this] {
                // The calling thread's rounding mode.
                std::fesetround(rounding_);
                while (!stopped()) {
                    const std::size_t k = queue_.take_front();
                    if (k == queue_.size())
                        break;
                    run(k);
                }
            });
        }
        // The calling thread reports progress until the tasks are done or
        // the callback stops them; the workers then finish the tasks they
        // hold and end.
        while (!stopped() && done_.load() < queue_.size()) {
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait_until(lock, next_report_,
                                 [this] { return done_.load() == queue_.size(); });
            lock.unlock();
            if (done_.load() < queue_.size() && Clock::now() >= next_report_)
                report();
        }
        for (std::thread &w : workers)
            w.join();
    }

    const LevelTable &table_;
    const std::vector<double> &thresholds_;
    const Options &options_;
    const unsigned threads_;
    const double expected_leaves_;
    TaskQueue queue_;
    std::vector<double> results_;
    const int rounding_;
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    Clock::time_point next_report_;
    bool cancelled_ = false;
    std::exception_ptr failure_;
};

}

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

namespace {

// A walk too small to split: one call, as prodrecfunction makes it.
double one_call(const LevelTable &table, double threshold)
{
    return run_task(table, threshold, {0, 1.0, 1.0});
}

bool too_small_to_split(const LevelTable &table, const Options &options)
{
    return options.least_leaves_per_task > 0 &&
           detail::at_most_nodes(table, options.least_leaves_per_task);
}

// The walks of the thresholds, planned for the threads and run on them.
std::vector<double> split_walks(const LevelTable &table, const std::vector<double> &thresholds,
                                const Options &options)
{
    std::vector<Plan> plans;
    for (double t : thresholds)
        plans.emplace_back(table, t, thread_count(options.threads), options.least_leaves_per_task);
    std::vector<TaskQueue::Entry> entries;
    double expected_leaves = 0;
    for (std::size_t w = 0; w < plans.size(); ++w) {
        for (const Task &task : plans[w].tasks())
            entries.push_back({w, task});
        expected_leaves += plans[w].expected_leaves();
    }
    const std::vector<double> results =
        Run(table, thresholds, std::move(entries), expected_leaves, options).results();
    std::vector<double> sums;
    std::size_t first = 0;
    for (const Plan &plan : plans) {
        sums.push_back(plan.fold(results.data() + first, plan.tasks().size()));
        first += plan.tasks().size();
    }
    return sums;
}

}

std::vector<double> prodsum(const LevelTable &table, const std::vector<double> &thresholds,
                            const Options &options)
{
    if (options.method == Method::meet)
        return detail::meet(table, thresholds, options);
    detail::issue(options, detail::precision_warnings(table, thresholds));
    if (!too_small_to_split(table, options))
        return split_walks(table, thresholds, options);
    std::vector<double> sums;
    for (double t : thresholds)
        sums.push_back(table.built() && std::isnan(t) ? t : one_call(table, t));
    if (options.progress)
        options.progress(thresholds.size(), thresholds.size());
    return sums;
}

double prodsum(const LevelTable &table, double threshold, const Options &options)
{
    return prodsum(table, std::vector<double>{threshold}, options).front();
}

std::vector<double> run_tasks(const LevelTable &table, double threshold, const Task *tasks,
                              std::size_t count, const Options &options)
{
    // Checked here, on the calling thread, so that a bad task is refused
    // before any runs.
    for (std::size_t k = 0; k < count; ++k)
        detail::check_task_level(table, tasks[k]);
    std::vector<TaskQueue::Entry> entries;
    for (std::size_t k = 0; k < count; ++k)
        entries.push_back({0, tasks[k]});
    const std::vector<double> thresholds = {threshold};
    return Run(table, thresholds, std::move(entries), 0, options).results();
}

}
