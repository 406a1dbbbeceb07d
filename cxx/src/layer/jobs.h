// The one runner of the layer's work: phases of numbered jobs on the calling thread and workers, with progress and cancellation.
#ifndef TARVOLO_CXX_JOBS_H
#define TARVOLO_CXX_JOBS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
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

class Jobs;

// The call's one runner, made on first use: a call that runs nothing in
// parallel (a walk of few nodes, a meet of few leaves) makes none.
class Runner {
public:
    explicit Runner(const Options &options) : options_(options) {}
    // The options are kept by reference: a temporary would not outlive them.
    explicit Runner(Options &&) = delete;
    Jobs &jobs();

private:
    const Options &options_;
    std::unique_ptr<Jobs> jobs_;
};

// Runs phases of jobs, one phase after another; within a phase every job
// may run at once, so a phase's jobs must not depend on each other.
//
// Worker threads start when the calling thread has worked alone for its
// first millisecond (so that work that ends sooner starts none), and stay
// for the phases after; each takes the rounding mode the calling thread
// had when the runner was made.  Jobs that poll() let the calling thread
// take jobs too, threads() - 1 workers beside it, and report between its
// jobs and whenever a job of its own polls.  Blind jobs, which cannot poll
// (a walk in the module), run on threads() workers once they start; the
// calling thread takes them only while it works alone, from the back
// (where a sorted table's smallest tasks are), and otherwise waits and
// reports.
//
// Progress is counted in units: the caller names the total (0 until it is
// known, while the work is planned), each job the units it completes; the
// calling thread calls options.progress about every
// options.progress_interval_ms.  A progress callback that returns false or
// throws, or a job that throws, stops the run: no job starts after that,
// running jobs should notice (poll() returns false) and end early, and
// run() throws `cancelled` or the exception once the phase's jobs have
// ended.
class Jobs {
public:
    Jobs(const Options &options, std::size_t total_units);
    // The options are kept by reference: a temporary would not outlive them.
    Jobs(Options &&, std::size_t) = delete;
    ~Jobs();
    Jobs(const Jobs &) = delete;
    Jobs &operator=(const Jobs &) = delete;

    // Asked of the processors once, on first use: a call that runs no job
    // in parallel never asks.
    unsigned threads() const
    {
        unsigned t = threads_.load(std::memory_order_relaxed);
        if (t == 0) {
            t = thread_count(options_.threads);
            threads_.store(t, std::memory_order_relaxed);
        }
        return t;
    }
    void set_total(std::size_t total_units) { total_ = total_units; }
    // Counts again from 0 of a new total: for work that starts over.
    void restart(std::size_t total_units)
    {
        done_.store(0);
        total_ = total_units;
    }

    enum class Kind { polling, blind };
    // Runs job(k, slot) for k in [0, count): slot, at most threads(), is
    // the same for every job that runs on one thread, for state that a
    // thread keeps from job to job.  A blind phase works alone at first
    // only where `alone_first`: where its jobs are expected to be short.
    void run(std::size_t count, const std::function<void(std::size_t, std::size_t)> &job,
             Kind kind = Kind::polling, bool alone_first = true);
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
    using Clock = std::chrono::steady_clock;
    void report();
    void start_workers(std::size_t workers);
    void work(std::size_t slot);
    // Takes and runs the phase's jobs from the front until none is left or
    // the run stops.
    void take_jobs(std::size_t slot);
    void caller_takes_from_back(Clock::time_point until);
    void wait_for_workers();

    const Options &options_;
    mutable std::atomic<unsigned> threads_{0};  // 0 until threads() asks
    std::size_t total_;
    const std::thread::id caller_;
    const int rounding_;
    const Clock::time_point made_;
    const Clock::time_point alone_until_;
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};
    Clock::time_point next_report_;
    bool cancelled_ = false;
    std::exception_ptr failure_;

    // The phase: its jobs, taken from the front by next_ and from the back
    // by back_, and the workers inside it.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    const std::function<void(std::size_t, std::size_t)> *job_ = nullptr;
    std::size_t next_ = 0, back_ = 0;
    std::size_t running_ = 0;
    uint64_t phase_ = 0;  // counts phases, so that workers see a new one
    bool closing_ = false;
    std::exception_ptr job_failure_;
    std::vector<std::thread> workers_;
};

inline Jobs &Runner::jobs()
{
    if (!jobs_)
        jobs_ = std::make_unique<Jobs>(options_, 0);
    return *jobs_;
}

}

#endif
