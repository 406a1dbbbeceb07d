// SHA-256 (FIPS 180-4), written here so that every build (Linux, MinGW, the Python and R packages) names tables and checks bytes alike.
#ifndef TARVOLO_CXX_SHA256_H
#define TARVOLO_CXX_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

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

}

#endif
