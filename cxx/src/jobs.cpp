// Phases of numbered jobs on the calling thread and workers, with progress and cancellation.
#include "jobs.h"

#include <algorithm>
#include <cfenv>

namespace tarvolo::detail {

using Clock = std::chrono::steady_clock;

namespace {

// Counted from the construction of Jobs, not from each phase, so planning before the first run()
// uses it up too.
constexpr auto alone_at_first = std::chrono::milliseconds(1);

}

RoundToNearest::RoundToNearest() : mode_(std::fegetround()) { std::fesetround(FE_TONEAREST); }

RoundToNearest::~RoundToNearest() { std::fesetround(mode_); }

// Keeps a reference to options, which must outlive this object. The constructing thread becomes
// the caller, the one thread that reports and starts workers. An interval of 0 is taken as 1 ms.
Jobs::Jobs(const Options &options, std::size_t total_units)
    : options_(options), threads_(thread_count(options.threads)), total_(total_units),
      caller_(std::this_thread::get_id()), alone_until_(Clock::now() + alone_at_first),
      next_report_(Clock::now() + std::chrono::milliseconds(std::max(options.progress_interval_ms, 1u)))
{
}

Jobs::~Jobs()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a worker between testing its condition and sleeping cannot
        // miss the wake-up.
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
        t.join();
}

void Jobs::report()
{
    // Moved on even when the run is stopping: run_in_slots waits until this time, and a deadline
    // left in the past would make it spin.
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
    if (std::this_thread::get_id() == caller_) {
        const auto now = Clock::now();
        if (now >= next_report_)
            report();
        // Workers start only while jobs remain to be taken, and from within a poll, so a long
        // first job that never polls holds them back until it ends.
        if (workers_.empty() && threads_ > 1 && now >= alone_until_ && next_.load() < count_)
            start_workers();
    }
    return !stop_.load();
}

void Jobs::throw_if_stopped()
{
    // Neither flag is ever cleared, so after a stop each later run() throws at once. An exception
    // takes precedence over a cancellation.
    if (failure_)
        std::rethrow_exception(failure_);
    if (cancelled_)
        throw cancelled();
}

void Jobs::finish()
{
    throw_if_stopped();
    if (options_.progress)
        options_.progress(total_, total_);
}

void Jobs::start_workers()
{
    try {
        for (std::size_t slot = 1; slot < threads_; ++slot)
            workers_.emplace_back(&Jobs::work, this, slot);
    } catch (...) {
        // Threads that could not start leave their share to the others.
    }
    wake_.notify_all();
}

void Jobs::take_jobs(std::size_t slot)
{
    for (;;) {
        if (stop_.load())
            return;
        // Each index goes to one thread; the counter may run past count_, which is harmless.
        const std::size_t k = next_.fetch_add(1);
        if (k >= count_)
            return;
        try {
            (*job_)(k, slot);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the first exception from the workers is kept. It has its own field because
            // failure_ is touched by the calling thread alone, without the lock.
            if (!job_failure_)
                job_failure_ = std::current_exception();
            stop_.store(true);
        }
    }
}

void Jobs::work(std::size_t slot)
{
    std::fesetround(FE_TONEAREST);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Comparing phase_ with seen keeps a worker that has exhausted a phase from entering it
        // again; a null job_ keeps late ones out of a finished phase.
        wake_.wait(lock, [&] { return closing_ || (job_ && phase_ != seen); });
        if (closing_)
            return;
        seen = phase_;
        // Raised before the lock is released, so run_in_slots cannot see 0 while this worker may
        // still use job_.
        ++running_;
        lock.unlock();
        take_jobs(slot);
        lock.lock();
        if (--running_ == 0)
            idle_.notify_all();
    }
}

void Jobs::run(std::size_t count, const std::function<void(std::size_t)> &job)
{
    run_in_slots(count, [&job](std::size_t k, std::size_t) { job(k); });
}

void Jobs::run_in_slots(std::size_t count, const std::function<void(std::size_t, std::size_t)> &job)
{
    throw_if_stopped();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Points at the caller's function, which stays valid because this method does not leave
        // before running_ is 0 and job_ is null again.
        job_ = &job;
        count_ = count;
        next_.store(0);
        ++phase_;
    }
    wake_.notify_all();
    // The calling thread takes jobs one at a time, so that it can report
    // and start the workers between them.
    while (poll()) {
        const std::size_t k = next_.fetch_add(1);
        if (k >= count)
            break;
        try {
            job(k, 0);
        } catch (...) {
            failure_ = std::current_exception();
            stop_.store(true);
        }
    }
    // The workers finish the jobs they hold; the phase then ends for all.
    std::unique_lock<std::mutex> lock(mutex_);
    // After an early stop, jobs are left over; this keeps workers from taking them.
    next_.store(count);
    while (running_ > 0) {
        idle_.wait_until(lock, next_report_);
        if (running_ > 0 && Clock::now() >= next_report_) {
            // Released during the callback, so that workers can leave the phase meanwhile;
            // running_ is then tested afresh.
            lock.unlock();
            report();
            lock.lock();
        }
    }
    job_ = nullptr;
    if (job_failure_ && !failure_)
        failure_ = job_failure_;
    lock.unlock();
    throw_if_stopped();
}

}
