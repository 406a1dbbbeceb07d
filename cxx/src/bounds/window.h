// The bins of a pass's window, between pads of zeros, in a buffer of their own.
#ifndef TARVOLO_CXX_BOUNDS_WINDOW_H
#define TARVOLO_CXX_BOUNDS_WINDOW_H

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace tarvolo::detail::bounds {

// Bins in a buffer of their own, with `pad` zeros at either end: dropping
// bins at either end moves nothing, and a convolution may read up to pad
// bins beyond the window without a test.  A new window is left for the
// jobs that fill it to clear.
//
// Every element of the buffer outside the window is 0: the buffer comes
// zeroed from the system (calloc's fresh pages, never touched), and each
// change of the window zeroes what it leaves.  So the pads need no
// filling: windows grow level by level, and a new one mostly covers the
// last one of its buffer, where filling the pads cost a tenth of the
// convolution's traffic to memory.
class Window {
public:
    explicit Window(std::size_t pad = 0) : pad_(pad) {}
    std::size_t size() const { return count_; }
    double &operator[](std::size_t i) { return data_.get()[first_ + i]; }
    double *data() { return data_.get() + first_; }
    void clear()
    {
        std::fill(data(), data() + count_, 0.0);
        count_ = 0;
    }
    void drop_front(std::size_t n)
    {
        std::fill(data(), data() + n, 0.0);
        first_ += n;
        count_ -= n;
    }
    void drop_back(std::size_t n)
    {
        count_ -= n;
        std::fill(data() + count_, data() + count_ + n, 0.0);
    }
    // n bins, uninitialized, between pads of zeros, in a buffer of at most
    // `most` bins where n and the pads fit there.
    void reset(std::size_t n, std::size_t most)
    {
        if (n + 2 * pad_ > capacity_) {
            // Windows grow level by level: room for twice as many, so
            // that the buffer is seldom made anew, within the most.
            const std::size_t room = std::max(n + 2 * pad_, std::min(2 * capacity_, most));
            data_.reset();
            data_.reset(static_cast<double *>(std::calloc(room, sizeof(double))));
            if (!data_)
                throw std::bad_alloc();
            capacity_ = room;
            first_ = pad_;
            count_ = n;
            return;
        }
        // Zero what the old window held beyond the new one: it never
        // starts below the pad (drop_front only moves it up).
        double *const base = data_.get();
        const std::size_t old_end = first_ + count_, end = pad_ + n;
        if (old_end > end)
            std::fill(base + std::max(end, first_), base + old_end, 0.0);
        first_ = pad_;
        count_ = n;
    }
    void swap(Window &other)
    {
        data_.swap(other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(first_, other.first_);
        std::swap(count_, other.count_);
        std::swap(pad_, other.pad_);
    }

private:
    struct Free {
        void operator()(double *p) const { std::free(p); }
    };
    std::unique_ptr<double[], Free> data_;
    std::size_t capacity_ = 0, first_ = 0, count_ = 0, pad_;
};

}

#endif
