// A meet list's memory: blocks kept from list to list and call to call within the lists' limit, entries, and the refusal of a list this process cannot allocate.
#ifndef TARVOLO_CXX_MEET_LIST_MEMORY_H
#define TARVOLO_CXX_MEET_LIST_MEMORY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// The memory of meet's lists, one store for the process.  A list's arrays
// are blocks from it; a block that a list lets go of stays, idle, for the
// next list, of this call's next threshold or of a later call, so that a
// list of hundreds of megabytes finds its pages resident instead of
// faulting every one of them in again.  What the store holds counts
// against the limit of every list it serves: a block is taken again only
// where the blocks in use and it fit that list's limit, and idle blocks
// are let go, the largest first, until those in use, the idle ones and a
// block to be allocated fit it.  So a call's lists take no more than its
// limit, kept memory included, and a call of a lower limit (a table whose
// lists are smaller) lets go of what no longer fits; idle blocks take at
// most the limit of the last list served.
class ListMemory {
public:
    static ListMemory &store();
    // Blocks of at least `bytes[k]` each, for one list within `limit` (as
    // above), taken at once so that blocks taken again, larger than asked
    // for, leave room for the others; empty where this process cannot
    // allocate them.
    std::vector<std::pair<void *, std::size_t>> take(const std::vector<std::size_t> &bytes, std::size_t limit);
    void give_back(void *block);
    // Bytes held in all, idle and in use, and idle: for the tests and the
    // benchmarks, which also let every idle block go.
    std::size_t held() const;
    std::size_t idle() const;
    void let_go_idle();

private:
    struct Block {
        void *memory;
        std::size_t bytes;
        bool in_use;
    };
    // Lets go of idle blocks, the largest first, while more than `room` is held.
    void trim(std::size_t room);
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
};

// An array of trivially copyable items that is not cleared when it is
// made: a list's own memory, written before it is read, a block of
// ListMemory's.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept { swap(other); }
    Buffer &operator=(Buffer &&other) noexcept
    {
        Buffer(std::move(other)).swap(*this);
        return *this;
    }
    ~Buffer()
    {
        if (block_)
            ListMemory::store().give_back(block_);
    }
    // Buffers of sizes[k] items each, for one list within `limit`; none
    // where the memory cannot be had.
    static std::vector<Buffer> within(const std::vector<std::size_t> &sizes, std::size_t limit)
    {
        std::vector<std::size_t> bytes;
        for (std::size_t n : sizes)
            bytes.push_back(std::max<std::size_t>(n, 1) * sizeof(T));
        std::vector<Buffer> out;
        for (const auto &[block, held] : ListMemory::store().take(bytes, limit)) {
            Buffer b;
            b.block_ = block;
            b.items_ = static_cast<T *>(block);
            b.size_ = sizes[out.size()];
            b.capacity_ = held / sizeof(T);
            out.push_back(std::move(b));
        }
        return out;
    }
    static Buffer within(std::size_t n, std::size_t limit)
    {
        std::vector<Buffer> b = within(std::vector<std::size_t>{n}, limit);
        return b.empty() ? Buffer() : std::move(b[0]);
    }
    std::size_t size() const { return size_; }
    // Items the block holds, the size's and beyond.
    std::size_t capacity() const { return capacity_; }
    T *data() { return items_; }
    const T *data() const { return items_; }
    T &operator[](std::size_t i) { return items_[i]; }
    const T &operator[](std::size_t i) const { return items_[i]; }
    // Keeps the first n items, and the memory.
    void shrink(std::size_t n) { size_ = n < size_ ? n : size_; }
    // Holds n items, at most its capacity: those beyond the size as they were.
    void resize(std::size_t n) { size_ = n < capacity_ ? n : capacity_; }
    void swap(Buffer &other) noexcept
    {
        std::swap(block_, other.block_);
        std::swap(items_, other.items_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    void *block_ = nullptr;
    T *items_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// n items of type T within memory that another owns.
template <typename T>
struct View {
    T *items = nullptr;
    std::size_t count = 0;
    std::size_t size() const { return count; }
    T &operator[](std::size_t i) const { return items[i]; }
};

// One lower combination: its value product as a sort key, where it lies
// (item i of lower level j adds i times the level's stride), and its
// weight product.  Keys order value products: the exponent above the
// list's least, then the mantissa's fraction bits.
struct LowerEntry {
    uint64_t key;
    uint64_t path;
    double weight;
};

// Bytes a list of n entries takes at most while it is built.
inline std::size_t list_bytes(std::size_t n) { return n * (2 * sizeof(LowerEntry)); }

// A list of `bytes` that could not be allocated.
class unallocated_list : public out_of_memory {
public:
    unallocated_list(std::size_t entries, std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_;
};

// Buffers of sizes[k] items, the memory of a list of `entries` entries,
// within `limit` (ListMemory's): where they cannot be had, the list does
// not fit this process, which the list's limit, list_bytes of its
// entries, then says.
template <typename T>
std::vector<Buffer<T>> allocated(const std::vector<std::size_t> &sizes, std::size_t entries, std::size_t limit)
{
    std::vector<Buffer<T>> b = Buffer<T>::within(sizes, limit);
    if (b.empty())
        throw unallocated_list(entries, list_bytes(std::max<std::size_t>(entries, 1)));
    return b;
}

}

#endif
