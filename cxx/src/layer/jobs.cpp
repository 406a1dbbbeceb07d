// The one runner of the layer's work: phases of numbered jobs on the calling thread and workers, with progress and cancellation.
#include "layer/jobs.h"

#include <algorithm>
#include <cfenv>

#include "layer/tuning.h"

namespace tarvolo::detail {

RoundToNearest::RoundToNearest() : mode_(std::fegetround()) { std::fesetround(FE_TONEAREST); }

RoundToNearest::~RoundToNearest() { std::fesetround(mode_); }

namespace {

std::chrono::milliseconds interval(const Options &options)
{
    // An interval of 0 becomes 1 ms; otherwise a report would be due at every check and the timed
    // wait for workers would spin.
    return std::chrono::milliseconds(std::max(options.progress_interval_ms, 1u));
}

}

Jobs::Jobs(const Options &options, std::size_t total_units)
    : options_(options), total_(total_units),
      caller_(std::this_thread::get_id()), rounding_(std::fegetround()),
      made_(Clock::now()), alone_until_(made_ + tuning::alone_at_first), next_report_(made_ + interval(options))
{
}

Jobs::~Jobs()
{
    // A runner that started no worker has no one to tell.
    if (workers_.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
        t.join();
}

void Jobs::report()
{
    // The next time is set before the callback runs, so the interval counts from the start of this
    // report.
    next_report_ = Clock::now() + interval(options_);
    if (!options_.progress || stop_.load())
        return;
    try {
        // Capped at the total: while that is still 0, units already done are reported as 0 of 0.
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
        bool more;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            more = job_ != nullptr && next_ < back_;
        }
        if (more && workers_.size() + 1 < threads() && now >= alone_until_)
            start_workers(threads() - 1);
    }
    return !stop_.load();
}

void Jobs::throw_if_stopped()
{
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

void Jobs::start_workers(std::size_t workers)
{
    try {
        // Slots count from 1 in order of starting, since slot 0 belongs to the calling thread.
        while (workers_.size() < workers)
            workers_.emplace_back(&Jobs::work, this, workers_.size() + 1);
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
        std::size_t k;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (next_ >= back_)
                return;
            k = next_++;
        }
        try {
            (*job_)(k, slot);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Several workers may fail in one phase; the first exception recorded is kept, and
            // run() hands it on once the phase has ended.
            if (!job_failure_)
                job_failure_ = std::current_exception();
            stop_.store(true);
        }
    }
}

void Jobs::work(std::size_t slot)
{
    std::fesetround(rounding_);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The phase number keeps a worker from entering the same phase twice, and a null job_
        // keeps it out between phases. As phases count from 1, a worker started in mid-phase joins
        // at once.
        wake_.wait(lock, [&] { return closing_ || (job_ && phase_ != seen); });
        if (closing_)
            return;
        seen = phase_;
        // Counted under the same lock that saw job_, so the phase cannot end, and the job cannot
        // go away, before this worker is done with it.
        ++running_;
        lock.unlock();
        take_jobs(slot);
        lock.lock();
        if (--running_ == 0)
            idle_.notify_all();
    }
}

void Jobs::caller_takes_from_back(Clock::time_point until)
{
    while (!stop_.load() && Clock::now() < until) {
        std::size_t k;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (next_ >= back_)
                return;
            // Of 5 jobs the first taken here is 4. Workers take from the front, and the two ends
            // meeting means that none is left.
            k = --back_;
        }
        try {
            (*job_)(k, 0);
        } catch (...) {
            failure_ = std::current_exception();
            stop_.store(true);
        }
        if (Clock::now() >= next_report_)
            report();
    }
}

void Jobs::wait_for_workers()
{
    // The workers finish the jobs they hold; the phase then ends for all.
    // The calling thread reports meanwhile.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool jobs_left = next_ < back_ && !stop_.load();
        // No worker running is not enough: those just notified may not have entered yet, so jobs
        // left over keep the wait going as long as there are workers to take them.
        if (running_ == 0 && (!jobs_left || workers_.empty()))
            break;
        idle_.wait_until(lock, next_report_);
        if (Clock::now() >= next_report_) {
            // Released during the callback, since workers need the mutex to take their next job.
            lock.unlock();
            report();
            lock.lock();
        }
    }
    // Drops the jobs a stopped run leaves untaken, so a worker that wakes late finds nothing to
    // run.
    next_ = back_;
}

void Jobs::run(std::size_t count, const std::function<void(std::size_t, std::size_t)> &job, Kind kind,
               bool alone_first)
{
    throw_if_stopped();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        next_ = 0;
        back_ = count;
        ++phase_;
    }
    // A polling phase wakes as many workers as it has jobs beside the one
    // the calling thread takes first: every worker woken for a phase of a
    // few jobs found nothing left but the mutex, and the futex wakes and
    // schedules cost more than the work (the certified bounds' levels of
    // a few chunks, thousands of them a pass).
    if (kind == Kind::polling && count <= workers_.size()) {
        for (std::size_t i = 1; i < count; ++i)
            wake_.notify_one();
    } else {
        wake_.notify_all();
    }
    if (kind == Kind::polling) {
        // The calling thread takes jobs one at a time, so that it can
        // report and start the workers between them.
        while (poll()) {
            std::size_t k;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (next_ >= back_)
                    break;
                k = next_++;
            }
            try {
                job(k, 0);
            } catch (...) {
                failure_ = std::current_exception();
                stop_.store(true);
            }
        }
    } else {
        // Alone at first from the back, then every thread a worker.
        if (threads() == 1)
            caller_takes_from_back(Clock::time_point::max());
        else if (alone_first)
            caller_takes_from_back(alone_until_);
        bool left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left = next_ < back_;
        }
        if (left && !stop_.load()) {
            start_workers(threads());
            // Where no thread could start, the calling thread does it all.
            if (workers_.empty())
                caller_takes_from_back(Clock::time_point::max());
        }
    }
    wait_for_workers();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = nullptr;
        if (job_failure_ && !failure_)
            failure_ = job_failure_;
    }
    throw_if_stopped();
}

}
