// Numbered jobs on threads, with progress reported on the calling thread and cancellation.
#ifndef TARVOLO_CXX_JOBS_H
#define TARVOLO_CXX_JOBS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// Runs phases of jobs, one phase after another; within a phase every job
// may run at once, so a phase's jobs must not depend on each other.  The
// calling thread takes jobs too, and alone for the first millisecond, so
// that work that ends sooner starts no thread; then threads() - 1 worker
// threads join it, and stay for the phases after.  Worker threads round
// to nearest.  Progress is counted in units: the caller names the total
// once, each job the units it completes; the calling thread reports about
// every options.progress_interval_ms, between its jobs, whenever a job of
// its own polls, and while it waits for the workers.  A progress callback
// that returns false or throws, or a job that throws, stops the run: no
// job starts after that, running jobs should notice (poll() returns false)
// and end early, and run() throws cancelled or the exception once the
// phase's jobs have ended.
class Jobs {
public:
    Jobs(const Options &options, std::size_t total_units);
    ~Jobs();
    Jobs(const Jobs &) = delete;
    Jobs &operator=(const Jobs &) = delete;

    unsigned threads() const { return threads_; }
    // The units of the work, once they are known: until then reports give
    // a total of 0, while the work is planned on the calling thread.
    void set_total(std::size_t total_units) { total_ = total_units; }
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
    // Throws cancelled or the exception that stopped the run, if one did:
    // for work on the calling thread outside run().
    void throw_if_stopped();
    // The final report, done == total.
    void finish();

private:
    void report();
    void start_workers();
    void work(std::size_t slot);
    // Takes and runs the phase's jobs until none is left or the run stops.
    void take_jobs(std::size_t slot);

    const Options &options_;
    const unsigned threads_;
    std::size_t total_;
    const std::thread::id caller_;
    const std::chrono::steady_clock::time_point alone_until_;
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::time_point next_report_;
    bool cancelled_ = false;
    std::exception_ptr failure_;

    // The phase: its jobs, the next to take, and the jobs running.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    const std::function<void(std::size_t, std::size_t)> *job_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t running_ = 0;   // workers inside the phase
    uint64_t phase_ = 0;        // counts phases, so that workers see a new one
    bool closing_ = false;
    std::exception_ptr job_failure_;
    std::vector<std::thread> workers_;
};

}

#endif
