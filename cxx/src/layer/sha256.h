// SHA-256 (FIPS 180-4), written here so that every build (Linux, MinGW, the Python and R packages) names tables and checks bytes alike.
#ifndef TARVOLO_CXX_SHA256_H
#define TARVOLO_CXX_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tarvolo::detail {

class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    void add(const void *data, std::size_t bytes);
    // A word as its eight bytes, least significant first.
    void add_word(uint64_t w);
    // The digest of everything added; the object is spent after.
    Digest finish();

    // Digests as 64 lowercase hex digits.
    static std::string hex(const Digest &d);

private:
    void compress(const unsigned char *block);

    std::array<uint32_t, 8> state_;
    std::array<unsigned char, 64> block_;
    std::size_t filled_ = 0;
    uint64_t length_ = 0;  // bytes added
};

// A table's arrays as its digest reads them: the array's length, then its
// elements as little-endian images of their bits, so that the digest is
// the same on every machine, and equal tables (bit for bit, NaNs and
// zeros' signs included) have equal digests.
template <typename T>
void add_array(Sha256 &digest, const std::vector<T> &a)
{
    static_assert(sizeof(T) == 8 || sizeof(T) == 4, "elements of 4 or 8 bytes");
    digest.add_word(a.size());
    unsigned char image[4096];
    std::size_t filled = 0;
    for (const T &x : a) {
        uint64_t bits = 0;
        if constexpr (sizeof(T) == 8) {
            std::memcpy(&bits, &x, 8);
        } else {
            uint32_t b;
            std::memcpy(&b, &x, 4);
            bits = b;
        }
        for (int i = 0; i < 8; ++i)
            image[filled++] = static_cast<unsigned char>(bits >> (8 * i));
        if (filled == sizeof image) {
            digest.add(image, filled);
            filled = 0;
        }
    }
    digest.add(image, filled);
}

// A table's digest as 64 hex digits, formed once by whichever thread
// first asks, and shared by the table's copies.
struct TableDigest {
    std::once_flag once;
    std::string hex;
};

}

#endif
