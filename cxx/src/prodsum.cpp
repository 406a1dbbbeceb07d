// Product sums on every core: the plans' tasks of one or more walks spread over threads.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "tarvolo/tarvolo.hpp"
#include "walk_size.h"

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

    explicit TaskQueue(const std::vector<Plan> &plans)
    {
        for (std::size_t w = 0; w < plans.size(); ++w)
            for (const Task &task : plans[w].tasks())
                entries_.push_back({w, task});
        back_ = entries_.size();
    }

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
    std::size_t front_ = 0, back_ = 0;
};

// One call of prodsum: its tasks, their results and the threads that run them.
class Run {
public:
    Run(const LevelTable &table, const std::vector<double> &thresholds, const Options &options)
        : table_(table), thresholds_(thresholds), options_(options),
          threads_(thread_count(options.threads)), plans_(plans_for(threads_)), queue_(plans_),
          results_(queue_.size()), rounding_(std::fegetround())
    {
    }

    std::vector<double> sums()
    {
        const auto started = Clock::now();
        next_report_ = started + interval();
        // With one thread, alone throughout; with more, alone at first
        // where the walks may be short.
        double expected_leaves = 0;
        for (const Plan &plan : plans_)
            expected_leaves += plan.expected_leaves();
        auto alone_until = Clock::time_point::max();
        if (threads_ > 1)
            alone_until = expected_leaves < few_leaves && options_.least_leaves_per_task > 0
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
        std::vector<double> sums;
        std::size_t first = 0;
        for (const Plan &plan : plans_) {
            sums.push_back(plan.fold(results_.data() + first, plan.tasks().size()));
            first += plan.tasks().size();
        }
        return sums;
    }

private:
    std::vector<Plan> plans_for(unsigned threads) const
    {
        std::vector<Plan> plans;
        for (double t : thresholds_)
            plans.emplace_back(table_, t, threads, options_.least_leaves_per_task);
        return plans;
    }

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
    std::vector<Plan> plans_;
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
    return std::max(std::thread::hardware_concurrency(), 1u);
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

}

std::vector<double> prodsum(const LevelTable &table, const std::vector<double> &thresholds,
                            const Options &options)
{
    if (!too_small_to_split(table, options))
        return Run(table, thresholds, options).sums();
    std::vector<double> sums;
    for (double t : thresholds)
        sums.push_back(one_call(table, t));
    if (options.progress)
        options.progress(thresholds.size(), thresholds.size());
    return sums;
}

double prodsum(const LevelTable &table, double threshold, const Options &options)
{
    if (!too_small_to_split(table, options))
        return Run(table, {threshold}, options).sums().front();
    const double sum = one_call(table, threshold);
    if (options.progress)
        options.progress(1, 1);
    return sum;
}

}
