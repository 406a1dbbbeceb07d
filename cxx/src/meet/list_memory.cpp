// A meet list's memory: blocks kept from list to list and call to call within the lists' limit.
#include "meet/list_memory.h"

#include <string>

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

std::pair<void *, std::size_t> ListMemory::take(std::size_t bytes, std::size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t in_use = 0;
    Block *fit = nullptr;
    for (Block &b : blocks_) {
        if (b.in_use)
            in_use += b.bytes;
        else if (b.bytes >= bytes && (!fit || b.bytes < fit->bytes))
            fit = &b;
    }
    if (fit && in_use + fit->bytes <= limit) {
        fit->in_use = true;
        const std::pair<void *, std::size_t> out = {fit->memory, fit->bytes};
        trim(limit);
        return out;
    }
    trim(limit > bytes ? limit - bytes : 0);
    void *memory = ::operator new(bytes, std::nothrow);
    if (!memory) {
        trim(0);
        memory = ::operator new(bytes, std::nothrow);
        if (!memory)
            return {nullptr, 0};
    }
    blocks_.push_back({memory, bytes, true});
    return {memory, bytes};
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
