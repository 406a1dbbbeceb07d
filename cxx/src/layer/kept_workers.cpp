// The Workers that a process keeps for the tables whose batches it runs: one per table, the last few used.
#include <algorithm>
#include <list>
#include <mutex>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace {

// The kept Workers, the most recently used first, under one lock: a
// lookup is a few string comparisons beside a batch's work.
struct KeptWorkers {
    std::mutex lock;
    std::list<std::shared_ptr<const Worker>> workers;

    // Moves the one of `digest` first and gives it, within `memory_limit`:
    // one kept within another limit gives way to one of its table within
    // this one.  Null where none is kept.
    std::shared_ptr<const Worker> find(const std::string &digest, std::size_t memory_limit)
    {
        const auto at = std::find_if(workers.begin(), workers.end(),
                                     [&](const std::shared_ptr<const Worker> &w) { return w->table().digest() == digest; });
        if (at == workers.end())
            return nullptr;
        workers.splice(workers.begin(), workers, at);
        if (workers.front()->memory_limit() != memory_limit)
            workers.front() = std::make_shared<const Worker>(workers.front()->table(), memory_limit);
        return workers.front();
    }

    // Keeps `worker` first, in the place of any other of its table, and
    // drops those beyond Worker::kept_tables.
    void keep(std::shared_ptr<const Worker> worker)
    {
        workers.remove_if([&](const std::shared_ptr<const Worker> &w) {
            return w->table().digest() == worker->table().digest();
        });
        workers.push_front(std::move(worker));
        while (workers.size() > Worker::kept_tables)
            workers.pop_back();
    }
};

KeptWorkers &kept_workers()
{
    static KeptWorkers *kept = new KeptWorkers;  // never destroyed: hosts may run batches while a process exits
    return *kept;
}

}

std::shared_ptr<const Worker> Worker::kept(const LevelTable &table, std::size_t memory_limit)
{
    KeptWorkers &k = kept_workers();
    // The digest is formed outside the lock: some 3.5 ms a megabyte.
    const std::string &digest = table.digest();
    // Made under the lock too (a copy of the table), so that batches that
    // arrive at once share one Worker and build its lists once.
    std::lock_guard<std::mutex> hold(k.lock);
    if (std::shared_ptr<const Worker> w = k.find(digest, memory_limit); w && w->table().same_as(table))
        return w;
    auto made = std::make_shared<const Worker>(table, memory_limit);
    k.keep(made);
    return made;
}

std::shared_ptr<const Worker> Worker::kept(const std::string &digest, std::size_t memory_limit)
{
    KeptWorkers &k = kept_workers();
    std::lock_guard<std::mutex> hold(k.lock);
    return k.find(digest, memory_limit);
}

std::vector<std::string> Worker::kept_digests()
{
    KeptWorkers &k = kept_workers();
    std::lock_guard<std::mutex> hold(k.lock);
    std::vector<std::string> digests;
    for (const std::shared_ptr<const Worker> &w : k.workers)
        digests.push_back(w->table().digest());
    return digests;
}

}
