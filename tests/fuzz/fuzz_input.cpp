// Decoding and encoding of the fuzzer's inputs.
#include "fuzz_input.h"

#include <string.h>

#include <algorithm>

#include "random_tables.h"

namespace {

// Walks stay small enough to check against the model thousands of times
// a second.
constexpr int32_t most_levels = 6, least_count = -4, most_count = 12;
constexpr int64_t most_combinations = 20000;
constexpr uint8_t most_pool = 48;
constexpr uint8_t raw_number = 0xFF;  // a tag past the special values

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <class T> T raw()
    {
        uint8_t bytes[sizeof(T)] = {};
        for (uint8_t &b : bytes)
            b = byte();
        T v;
        memcpy(&v, bytes, sizeof v);
        return v;
    }
    // A tag byte picks one of the special values, or says that eight raw
    // bytes follow.
    double number()
    {
        const std::vector<double> &specials = special_values();
        const uint8_t tag = byte();
        return tag < specials.size() ? specials[tag] : raw<double>();
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

class Writer {
public:
    void byte(uint8_t b) { bytes.push_back(b); }
    template <class T> void raw(T v)
    {
        uint8_t b[sizeof(T)];
        memcpy(b, &v, sizeof v);
        bytes.insert(bytes.end(), b, b + sizeof b);
    }
    void number(double v)
    {
        byte(raw_number);
        raw(v);
    }
    std::vector<uint8_t> bytes;
};

// Items that the table built by prodrecfunction locates: every level up
// to the first one without items, where the walk stops.
size_t located_items(const std::vector<int32_t> &counts)
{
    size_t items = 0;
    for (int32_t c : counts) {
        if (c <= 0)
            break;
        items += static_cast<size_t>(c);
    }
    return items;
}

// A count from one byte, clamped into the range above and shrunk while the
// levels so far would give too many combinations.
int32_t count_from(uint8_t b, int64_t &combinations)
{
    int32_t c = std::clamp<int32_t>(static_cast<int8_t>(b), least_count, most_count);
    while (c > 1 && combinations * c > most_combinations)
        --c;
    if (c > 0)
        combinations *= c;
    return c;
}

}

FuzzInput decode(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    FuzzInput in;
    in.op = static_cast<FuzzInput::Op>(r.byte() % 4);
    in.rounding = r.byte() % 4;
    if (in.op == FuzzInput::prefix || in.op == FuzzInput::total) {
        in.n = static_cast<int32_t>(r.byte() % 72) - 8;
        for (int32_t i = 0; i < in.n; ++i) {
            if (in.op == FuzzInput::prefix)
                in.ints.push_back(r.raw<int32_t>());
            else
                in.doubles.push_back(r.number());
        }
        return in;
    }
    LevelTable &t = in.call.table;
    const int32_t nlevels = 1 + r.byte() % most_levels;
    int64_t combinations = 1;
    for (int32_t l = 0; l < nlevels; ++l)
        t.counts.push_back(count_from(r.byte(), combinations));
    t.threshold = r.number();
    size_t items = located_items(t.counts);
    if (in.op == FuzzInput::direct) {
        // Levels anywhere in one pool of items, overlapping or not.
        in.call.level = r.byte() % nlevels;
        in.call.valueprod = r.number();
        in.call.weightprod = r.number();
        const uint8_t pool = 1 + r.byte() % most_pool;
        for (int32_t &c : t.counts) {
            c = std::min<int32_t>(c, pool);
            const int32_t room = pool - std::max(c, 0);
            in.call.offsets.push_back(r.byte() % (room + 1));
        }
        items = pool;
    } else {
        in.call.level = 0;
        in.call.valueprod = in.call.weightprod = 1.0;
    }
    for (size_t i = 0; i < items; ++i)
        t.values.push_back(r.number());
    for (size_t i = 0; i < items; ++i)
        t.weights.push_back(r.number());
    for (int32_t l = 0; l < nlevels; ++l)
        t.bounds.push_back(r.number());
    return in;
}

std::vector<uint8_t> encode(const FuzzInput &in)
{
    Writer w;
    w.byte(in.op);
    w.byte(in.rounding);
    if (in.op == FuzzInput::prefix || in.op == FuzzInput::total) {
        w.byte(static_cast<uint8_t>(in.n + 8));
        for (int32_t i = 0; i < in.n; ++i) {
            if (in.op == FuzzInput::prefix)
                w.raw(in.ints[i]);
            else
                w.number(in.doubles[i]);
        }
        return w.bytes;
    }
    const LevelTable &t = in.call.table;
    w.byte(static_cast<uint8_t>(t.nlevels() - 1));
    for (int32_t c : t.counts)
        w.byte(static_cast<uint8_t>(static_cast<int8_t>(c)));
    w.number(t.threshold);
    size_t items = located_items(t.counts);
    if (in.op == FuzzInput::direct) {
        w.byte(static_cast<uint8_t>(in.call.level));
        w.number(in.call.valueprod);
        w.number(in.call.weightprod);
        items = t.values.size();
        w.byte(static_cast<uint8_t>(items - 1));
        for (int32_t l = 0; l < t.nlevels(); ++l)
            w.byte(static_cast<uint8_t>(in.call.offsets[l]));
    }
    // Arrays shorter than the format wants are padded with 1.0.
    auto items_of = [&](const std::vector<double> &v, size_t n) {
        for (size_t i = 0; i < n; ++i)
            w.number(i < v.size() ? v[i] : 1.0);
    };
    items_of(t.values, items);
    items_of(t.weights, items);
    items_of(t.bounds, static_cast<size_t>(t.nlevels()));
    return w.bytes;
}
