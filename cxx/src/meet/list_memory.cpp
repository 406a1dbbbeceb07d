// A meet list's memory: blocks kept from list to list and call to call within the lists' limit.
#include "meet/list_memory.h"

#include <algorithm>
#include <cstdint>

namespace tarvolo::detail {

ListMemory &ListMemory::store()
{
    // Never destroyed: lists kept by workers may outlive static objects.
    static ListMemory *const memory = new ListMemory();
    return *memory;
}

void ListMemory::trim(std::size_t room)
{
    std::size_t held = 0;
    for (const Block &b : blocks_)
        held += b.bytes;
    while (held > room) {
        std::size_t largest = blocks_.size();
        for (std::size_t k = 0; k < blocks_.size(); ++k)
            if (!blocks_[k].in_use && (largest == blocks_.size() || blocks_[k].bytes > blocks_[largest].bytes))
                largest = k;
        if (largest == blocks_.size())
            return;
        held -= blocks_[largest].bytes;
        ::operator delete(blocks_[largest].memory);
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(largest));
    }
}

std::vector<std::pair<void *, std::size_t>> ListMemory::take(const std::vector<std::size_t> &bytes,
                                                             std::size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t in_use = 0;
    for (const Block &b : blocks_)
        in_use += b.in_use ? b.bytes : 0;
    // Each request, the largest first, to the smallest idle block that
    // holds it.
    constexpr std::size_t none = SIZE_MAX;
    std::vector<std::size_t> order(bytes.size()), chosen(bytes.size(), none);
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
    std::vector<char> taken(blocks_.size(), 0);
    for (std::size_t k : order) {
        for (std::size_t j = 0; j < blocks_.size(); ++j)
            if (!blocks_[j].in_use && !taken[j] && blocks_[j].bytes >= bytes[k] &&
                (chosen[k] == none || blocks_[j].bytes < blocks_[chosen[k]].bytes))
                chosen[k] = j;
        if (chosen[k] != none)
            taken[chosen[k]] = 1;
    }
    // Blocks larger than asked for, the largest excess first, are not
    // taken again where they would not leave the others room.
    for (;;) {
        std::size_t total = in_use, worst = none;
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            total += chosen[k] == none ? bytes[k] : blocks_[chosen[k]].bytes;
            if (chosen[k] != none &&
                (worst == none || blocks_[chosen[k]].bytes - bytes[k] > blocks_[chosen[worst]].bytes - bytes[worst]))
                worst = k;
        }
        if (total <= limit || worst == none)
            break;
        chosen[worst] = none;
    }
    std::vector<std::pair<void *, std::size_t>> out(bytes.size(), {nullptr, 0});
    std::size_t fresh = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (chosen[k] == none) {
            fresh += bytes[k];
        } else {
            blocks_[chosen[k]].in_use = true;
            out[k] = {blocks_[chosen[k]].memory, blocks_[chosen[k]].bytes};
        }
    }
    // Idle blocks let go until what is held, and the blocks still to be
    // allocated, fit the limit.
    trim(limit > fresh ? limit - fresh : 0);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (out[k].first)
            continue;
        void *memory = ::operator new(bytes[k], std::nothrow);
        if (!memory) {
            trim(0);
            memory = ::operator new(bytes[k], std::nothrow);
        }
        if (!memory) {
            // Not to be had: what was taken goes back, idle.
            for (const auto &[block, size] : out)
                for (Block &b : blocks_)
                    if (block && b.memory == block)
                        b.in_use = false;
            return {};
        }
        blocks_.push_back({memory, bytes[k], true});
        out[k] = {memory, bytes[k]};
    }
    return out;
}

void ListMemory::give_back(void *block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Block &b : blocks_)
        if (b.memory == block)
            b.in_use = false;
}

std::size_t ListMemory::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t held = 0;
    for (const Block &b : blocks_)
        held += b.bytes;
    return held;
}

std::size_t ListMemory::idle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t idle = 0;
    for (const Block &b : blocks_)
        idle += b.in_use ? 0 : b.bytes;
    return idle;
}

void ListMemory::let_go_idle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    trim(0);
}

}
