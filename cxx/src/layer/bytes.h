// Portable images of what crosses between processes: little-endian words, read back with every length checked.
#ifndef TARVOLO_CXX_BYTES_H
#define TARVOLO_CXX_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// Turns integers, doubles and byte runs into a flat buffer, eight bytes per word with the lowest
// byte first, and reads them back through a cursor. Nothing in the buffer marks a field's type, so
// the reader must make its calls in the order of the writer's. Every read checks the remaining
// length before the cursor moves, and failures all leave through one throwing function.
class ByteWriter {
public:
    void word(uint64_t w)
    {
        for (int i = 0; i < 8; ++i)
            bytes_.push_back(static_cast<unsigned char>(w >> (8 * i)));
    }
    void number(double x)
    {
        // Copying the bit pattern keeps -0.0 and NaN payloads, which a numeric conversion would
        // lose.
        uint64_t w;
        std::memcpy(&w, &x, sizeof w);
        word(w);
    }
    void signed_word(int64_t w) { word(static_cast<uint64_t>(w)); }
    void append(const std::vector<unsigned char> &bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    std::vector<unsigned char> take() { return std::move(bytes_); }

private:
    std::vector<unsigned char> bytes_;
};

// Reads what a ByteWriter wrote; throws input_error, naming `what`, where
// the bytes end too soon or hold what they cannot.
class ByteReader {
public:
    ByteReader(const unsigned char *bytes, std::size_t size, std::string what)
        : bytes_(bytes), size_(size), what_(std::move(what))
    {
    }
    uint64_t word()
    {
        need(8);
        uint64_t w = 0;
        for (int b = 7; b >= 0; --b)
            w = (w << 8) | bytes_[at_ + static_cast<std::size_t>(b)];
        at_ += 8;
        return w;
    }
    double number()
    {
        const uint64_t w = word();
        double x;
        std::memcpy(&x, &w, sizeof x);
        return x;
    }
    int64_t signed_word() { return static_cast<int64_t>(word()); }
    // A count of items of `item_bytes` each that the rest can hold.
    std::size_t count(std::size_t item_bytes)
    {
        const uint64_t n = word();
        // Dividing what is left avoids the overflow that n * item_bytes could have: with 20 bytes
        // left and 8-byte items, n may be at most 2.
        if (item_bytes > 0 && n > (size_ - at_) / item_bytes)
            fail("it counts more items than it holds");
        return static_cast<std::size_t>(n);
    }
    const unsigned char *take(std::size_t n)
    {
        need(n);
        // Points into the caller's buffer without copying, so it is valid only as long as that
        // buffer.
        const unsigned char *p = bytes_ + at_;
        at_ += n;
        return p;
    }
    void expect(uint64_t tag)
    {
        if (word() != tag)
            fail("they are not one");
    }
    void end()
    {
        if (at_ != size_)
            fail("bytes follow its end");
    }
    [[noreturn]] void fail(const std::string &why) const
    {
        throw input_error("these bytes are not " + what_ + ": " + why, input_error::npos, input_error::npos,
                          ErrorKind::wire);
    }

private:
    void need(std::size_t n)
    {
        // at_ never exceeds size_, so this subtraction cannot wrap, whereas at_ + n could.
        if (n > size_ - at_)
            fail("they end too soon");
    }
    const unsigned char *bytes_;
    std::size_t size_, at_ = 0;
    std::string what_;
};

}

#endif
