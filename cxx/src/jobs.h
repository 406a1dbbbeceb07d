// Numbered jobs on threads, with progress reported on the calling thread and cancellation.
#ifndef TARVOLO_CXX_JOBS_H
#define TARVOLO_CXX_JOBS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// Sets round-to-nearest on the calling thread for its lifetime, and gives
// the thread its own mode back at the end.
class RoundToNearest {
public:
    RoundToNearest();
    ~RoundToNearest();
    RoundToNearest(const RoundToNearest &) = delete;
    RoundToNearest &operator=(const RoundToNearest &) = delete;

private:
    int mode_;
};

// Runs phases of jobs: each phase's jobs on the threads (every job of a
// phase may run at once, so a phase's jobs must not depend on each other),
// one phase after another.  Progress is counted in units: the caller
// names the total once, and each job the units it completes.  While a
// phase runs on threads the calling thread only reports progress, about
// every options.progress_interval_ms; with one thread the calling thread
// runs the jobs and reports between them and whenever a job polls.
// Worker threads round to nearest.  A progress callback that returns false
// or throws, or a job that throws, stops the phase: no job starts after
// that, running jobs should notice (poll() returns false) and end early,
// and run() throws cancelled or the exception once the threads are joined.
class Jobs {
public:
    Jobs(const Options &options, std::size_t total_units);
    Jobs(const Jobs &) = delete;
    Jobs &operator=(const Jobs &) = delete;

    unsigned threads() const { return threads_; }
    // Whether every phase runs on the calling thread: for work too small
    // to gain from threads.
    void keep_to_calling_thread(bool alone) { alone_ = alone; }
    // Runs job(k) for k in [0, count).
    void run(std::size_t count, const std::function<void(std::size_t)> &job);
    // The same with job(k, slot): slot, below threads(), is the same for
    // every job that runs on one thread, for state that a thread keeps from
    // job to job.
    void run_in_slots(std::size_t count, const std::function<void(std::size_t, std::size_t)> &job);
    // Units done; may be called from any job.
    void advance(std::size_t units) { done_.fetch_add(units); }
    // False once the run is stopping: long jobs ask every so often.
    bool poll();
    // The final report, done == total.
    void finish();

private:
    void report();
    void rethrow();

    const Options &options_;
    const unsigned threads_;
    const std::size_t total_;
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};
    bool on_calling_thread_ = false;
    bool alone_ = false;
    std::chrono::steady_clock::time_point next_report_;
    bool cancelled_ = false;
    std::exception_ptr failure_;
};

}

#endif
