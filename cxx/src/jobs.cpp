// Phases of numbered jobs on threads, with progress on the calling thread and cancellation.
#include "jobs.h"

#include <algorithm>
#include <cfenv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvolo::detail {

using Clock = std::chrono::steady_clock;

RoundToNearest::RoundToNearest() : mode_(std::fegetround()) { std::fesetround(FE_TONEAREST); }

RoundToNearest::~RoundToNearest() { std::fesetround(mode_); }

Jobs::Jobs(const Options &options, std::size_t total_units)
    : options_(options), threads_(thread_count(options.threads)), total_(total_units),
      next_report_(Clock::now() + std::chrono::milliseconds(std::max(options.progress_interval_ms, 1u)))
{
}

void Jobs::report()
{
    next_report_ = Clock::now() + std::chrono::milliseconds(std::max(options_.progress_interval_ms, 1u));
    if (!options_.progress || stop_.load())
        return;
    try {
        if (!options_.progress(std::min(done_.load(), total_), total_))
            cancelled_ = true;
    } catch (...) {
        failure_ = std::current_exception();
    }
    if (cancelled_ || failure_)
        stop_.store(true);
}

bool Jobs::poll()
{
    if (on_calling_thread_ && Clock::now() >= next_report_)
        report();
    return !stop_.load();
}

void Jobs::rethrow()
{
    if (failure_)
        std::rethrow_exception(failure_);
    if (cancelled_)
        throw cancelled();
}

void Jobs::finish()
{
    rethrow();
    if (options_.progress)
        options_.progress(total_, total_);
}

void Jobs::run(std::size_t count, const std::function<void(std::size_t)> &job)
{
    run_in_slots(count, [&job](std::size_t k, std::size_t) { job(k); });
}

void Jobs::run_in_slots(std::size_t count, const std::function<void(std::size_t, std::size_t)> &job)
{
    rethrow();
    if (alone_ || threads_ == 1 || count <= 1) {
        on_calling_thread_ = true;
        try {
            for (std::size_t k = 0; k < count && poll(); ++k)
                job(k, 0);
        } catch (...) {
            failure_ = std::current_exception();
        }
        on_calling_thread_ = false;
        rethrow();
        return;
    }
    std::atomic<std::size_t> next{0}, finished{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::exception_ptr job_failure;
    const auto work = [&](std::size_t slot) {
        std::fesetround(FE_TONEAREST);
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= count || stop_.load())
                break;
            try {
                job(k, slot);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!job_failure)
                    job_failure = std::current_exception();
                stop_.store(true);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        finished.fetch_add(1);
        all_done.notify_all();
    };
    const std::size_t workers = std::min<std::size_t>(threads_, count);
    std::vector<std::thread> pool;
    try {
        for (std::size_t i = 0; i < workers; ++i)
            pool.emplace_back(work, i);
    } catch (...) {
        // Threads that could not start leave their share to the others.
        stop_.store(pool.empty());
        if (pool.empty())
            failure_ = std::current_exception();
    }
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        all_done.wait_until(lock, next_report_, [&] { return finished.load() == pool.size(); });
        if (finished.load() == pool.size())
            break;
        lock.unlock();
        if (Clock::now() >= next_report_)
            report();
    }
    for (std::thread &t : pool)
        t.join();
    if (job_failure && !failure_)
        failure_ = job_failure;
    rethrow();
}

}
