// A meet list's memory: entries, arrays not cleared when made, and the refusal of a list this process cannot allocate.
#ifndef TARVOLO_CXX_MEET_LIST_MEMORY_H
#define TARVOLO_CXX_MEET_LIST_MEMORY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// An array of trivially copyable items that is not cleared when it is
// made: a list's own memory, written before it is read.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t n) : items_(new T[n]), size_(n) {}
    std::size_t size() const { return size_; }
    T *data() { return items_.get(); }
    const T *data() const { return items_.get(); }
    T &operator[](std::size_t i) { return items_[i]; }
    const T &operator[](std::size_t i) const { return items_[i]; }
    // Keeps the first n items, and the memory.
    void shrink(std::size_t n) { size_ = n < size_ ? n : size_; }
    void swap(Buffer &other)
    {
        items_.swap(other.items_);
        std::swap(size_, other.size_);
    }

private:
    std::unique_ptr<T[]> items_;
    std::size_t size_ = 0;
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

// n items of the memory of a list of `entries` entries: where it cannot
// be had, the list does not fit this process, which the list's limit,
// list_bytes of its entries, then says.
template <typename T>
Buffer<T> allocated(std::size_t n, std::size_t entries)
{
    try {
        return Buffer<T>(n);
    } catch (const std::bad_alloc &) {
        throw unallocated_list(entries, list_bytes(std::max<std::size_t>(entries, 1)));
    }
}

}

#endif
