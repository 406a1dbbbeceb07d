// The lists a Worker keeps for its table: the most recent few, each built once while the batches that need it wait.
#ifndef TARVOLO_CXX_MEET_LIST_CACHE_H
#define TARVOLO_CXX_MEET_LIST_CACHE_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "layer/jobs.h"
#include "layer/registry.h"
#include "layer/tuning.h"
#include "meet/lower_list.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// The lists a Worker keeps: the most recent few, each built by the first
// batch that needs it while the others that need it wait.
class ListCache : public Kept {
public:
    std::shared_ptr<const LowerList> find(const LevelTable &table, const ListParams &params, std::size_t limit,
                                          Jobs &jobs)
    {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = slots_.begin(); it != slots_.end(); ++it)
                if (it->first == params) {
                    slot = it->second;
                    slots_.erase(it);
                    break;
                }
            if (!slot)
                slot = std::make_shared<Slot>();
            slots_.insert(slots_.begin(), {params, slot});
            if (slots_.size() > tuning::lists_kept)
                slots_.pop_back();
        }
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (!slot->list) {
            jobs.restart(list_units(table, params, jobs.threads()));
            slot->list = std::make_shared<const LowerList>(build_list(
                table, params, limit, jobs, [&](std::size_t bytes) { make_room(*slot, bytes, limit); }));
            std::lock_guard<std::mutex> kept(mutex_);
            slot->built = slot->list;
        }
        return slot->list;
    }

private:
    struct Slot;
    // Lets go of the lists kept longest unused, but `building`'s, until
    // those kept and `bytes` more fit in `limit`: the lists a worker keeps
    // take no more than the limit of the list it builds.  A list that a
    // batch still runs against is freed once that batch ends.
    void make_room(const Slot &building, std::size_t bytes, std::size_t limit)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t kept = 0;
        for (const auto &entry : slots_)
            if (entry.second.get() != &building && entry.second->built)
                kept += entry.second->built->bytes();
        for (std::size_t k = slots_.size(); k-- > 0 && kept > 0 && kept + bytes > limit;) {
            const Slot &slot = *slots_[k].second;
            if (&slot == &building || !slot.built)
                continue;
            kept -= slot.built->bytes();
            slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }

    struct Slot {
        std::mutex mutex;
        std::shared_ptr<const LowerList> list;  // under `mutex`
        std::shared_ptr<const LowerList> built;  // the same once built, under the cache's mutex
    };
    std::mutex mutex_;
    std::vector<std::pair<ListParams, std::shared_ptr<Slot>>> slots_;  // the most recently used first
};

}

#endif
