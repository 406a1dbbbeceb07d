// Meet's lower lists: the lower levels' combinations, pruned, sorted by value product, with prefix sums of their weights.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "meet_split.h"
#include "radix_sort.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tarvolo {

namespace detail {

namespace {

constexpr Scaled scaled_one = {1.0, 0};
// A floor that no product reaches: where no upper path exists.
constexpr Scaled unreachable = {1.0, int64_t{1} << 60};

// Lists up to this long are sorted and summed in one piece.
constexpr std::size_t short_list = 1 << 16;
constexpr std::size_t sort_buckets = 256, scatter_chunks = 64, prefix_chunks = 256;
// A list is filled in one pass, each start's share sized for every
// combination below it, where that takes no more than this; otherwise its
// entries are counted first, so that it never takes more than it holds.
constexpr std::size_t one_pass_bytes = std::size_t{1} << 26;

// Products of the largest values of levels j .. last, per level j (and 1
// past the last), widened by 2^-30: well beyond the roundings of any
// product of those levels' values, so that no combination exceeds them.
std::vector<Scaled> largest_products_below(const LevelTable &table)
{
    const std::size_t n = table.counts().size();
    std::vector<Scaled> below(n + 1, scaled_one);
    for (std::size_t l = n; l-- > 0;) {
        const double largest = table.counts()[l] > 0 ? table.values()[static_cast<std::size_t>(table.offsets()[l])] : 0.0;
        below[l] = times(below[l + 1], scaled(largest));
        if (below[l].m != 0)
            below[l] = widened(below[l], 0x1p-30);
    }
    return below;
}

// Where a lower enumeration starts: lower level j (counted from the
// split), the products of the items chosen above it and their path.
struct Start {
    int32_t level;
    Scaled value;
    ScaledWeight weight;
    uint64_t path;
};

// The lower combinations below a start whose value products can reach the
// floor, in depth-first order: emit(value, weight, path) for each, the
// weight product scaled down by 2^-weight_scale; emit returns false to
// stop.  Levels are sorted, so a scan stops at the first item that cannot
// reach the floor.  False when stopped on the way.
template <typename Emit>
bool enumerate(const LowerList::Data &d, const std::vector<Scaled> &scaled_values,
               const std::vector<ScaledWeight> &scaled_weights, const std::vector<Scaled> &below,
               const Scaled &floor, const Start &start, Jobs *jobs, Emit &&emit)
{
    struct Frame {
        int32_t level;
        Scaled value;
        ScaledWeight weight;
        uint64_t path;
        int32_t next;
    };
    const int32_t levels = static_cast<int32_t>(d.counts.size());
    std::vector<Frame> stack = {{start.level, start.value, start.weight, start.path, 0}};
    std::size_t visits = 0;
    while (!stack.empty()) {
        Frame &f = stack.back();
        const std::size_t j = static_cast<std::size_t>(f.level);
        if (f.next >= d.counts[j]) {
            stack.pop_back();
            continue;
        }
        if (jobs && (++visits & 4095) == 0 && !jobs->poll())
            return false;
        const std::size_t i = static_cast<std::size_t>(f.next++);
        const Scaled value = times(f.value, scaled_values[d.offsets[j] + i]);
        if (!at_least(times(value, below[j + 1]), floor)) {
            f.next = d.counts[j];
            continue;
        }
        const ScaledWeight weight = times(scaled_weights[d.offsets[j] + i], f.weight);
        const uint64_t path = f.path + i * d.strides[j];
        if (f.level + 1 == levels) {
            if (!emit(value, scaled_down(weight, d.weight_scale), path))
                return false;
        } else
            stack.push_back({f.level + 1, value, weight, path, 0});
    }
    return true;
}

// Everything a list's enumeration reads, made once.
struct Lower {
    std::unique_ptr<LowerList::Data> data;
    std::vector<Scaled> scaled_values;
    std::vector<ScaledWeight> scaled_weights;
    std::vector<Scaled> below;  // per lower level, and 1 past the last
    Scaled floor;
};

int bit_length(uint64_t n) { return n ? 64 - __builtin_clzll(n) : 0; }

// The power of two by which a list's weight products are scaled down (up,
// where it is negative): as far as their magnitudes can add up to less
// than 2^1020, so that no double-double prefix sum of them overflows and
// as few as can be fall among the subnormals, where their products with
// an upper one would lose their relative precision.  A level's finite
// weights add up to less than 2^(bits of its count) 2^e, 2^e above its
// largest; the product of those bounds the sum of the magnitudes of every
// weight product.  From exponents and counts alone: the same on every
// machine.  Scaling by a power of two is exact wherever nothing overflows
// or underflows, and so changes no sum's bits but there.
int64_t weight_scale(const LowerList::Data &d)
{
    int64_t bound = 0;
    for (std::size_t j = 0; j < d.counts.size(); ++j) {
        double largest = 0;
        for (int32_t i = 0; i < d.counts[j]; ++i) {
            const double w = std::fabs(d.weights[d.offsets[j] + static_cast<std::size_t>(i)]);
            if (std::isfinite(w))
                largest = std::max(largest, w);
        }
        if (largest == 0)
            return 0;  // every finite weight product is 0
        int e;
        std::frexp(largest, &e);
        bound += e + bit_length(static_cast<uint64_t>(d.counts[j]));
    }
    return bound - 1020;
}

Lower lower_of(const LevelTable &table, const ListParams &params)
{
    if (const char *why = unfit_split(table, params))
        throw input_error(std::string("this list does not fit the table: ") + why);
    Lower lower;
    lower.data = std::make_unique<LowerList::Data>();
    LowerList::Data &d = *lower.data;
    d.params = params;
    d.nlevels = table.nlevels();
    const std::size_t split = static_cast<std::size_t>(params.split), n = table.counts().size();
    const std::vector<Scaled> below = largest_products_below(table);
    for (std::size_t l = split; l < n; ++l) {
        const std::size_t first = static_cast<std::size_t>(table.offsets()[l]);
        const std::size_t count = static_cast<std::size_t>(table.counts()[l]);
        d.counts.push_back(table.counts()[l]);
        d.offsets.push_back(d.values.size());
        d.values.insert(d.values.end(), table.values().begin() + first, table.values().begin() + first + count);
        d.weights.insert(d.weights.end(), table.weights().begin() + first, table.weights().begin() + first + count);
        lower.below.push_back(below[l]);
    }
    lower.below.push_back(scaled_one);
    d.strides.assign(d.counts.size(), 1);
    for (std::size_t j = d.counts.size(); j-- > 1;)
        d.strides[j - 1] = d.strides[j] * static_cast<uint64_t>(d.counts[j]);
    for (double v : d.values)
        lower.scaled_values.push_back(scaled(v));
    for (double w : d.weights)
        lower.scaled_weights.push_back(scaled_weight(w));
    d.weight_scale = weight_scale(d);
    lower.floor = list_floor(table, params);
    d.key_floor = lower.floor.e;
    return lower;
}

// The lower enumeration's top, expanded level by level into at least
// `wanted` starts where the levels allow, the last lower level never.
std::vector<Start> starts_of(const Lower &lower, std::size_t wanted)
{
    const LowerList::Data &d = *lower.data;
    std::vector<Start> starts;
    if (d.counts.empty())
        return starts;
    starts.push_back({0, scaled_one, scaled_weight(1.0), 0});
    while (starts.size() < wanted && static_cast<std::size_t>(starts.front().level) + 1 < d.counts.size()) {
        std::vector<Start> next;
        for (const Start &s : starts) {
            const std::size_t j = static_cast<std::size_t>(s.level);
            for (int32_t i = 0; i < d.counts[j]; ++i) {
                const std::size_t at = d.offsets[j] + static_cast<std::size_t>(i);
                const Scaled value = times(s.value, lower.scaled_values[at]);
                if (!at_least(times(value, lower.below[j + 1]), lower.floor))
                    break;
                next.push_back({s.level + 1, value, times(lower.scaled_weights[at], s.weight),
                                s.path + static_cast<uint64_t>(i) * d.strides[j]});
            }
        }
        starts.swap(next);
        if (starts.empty())
            break;
    }
    return starts;
}

// A sum rounded to a double-double times a power of two: (hi + lo) 2^e,
// hi of magnitude in [1, 2] and lo the nearest double to what it leaves,
// or hi 0, infinite or NaN with lo and e 0.
struct ScaledDoubleDouble {
    DoubleDouble d;
    int64_t e;
};

ScaledDoubleDouble scaled_double_double(ExactSum sum)
{
    const int64_t e = sum.exponent();
    ScaledDoubleDouble r{{sum.value_times_power_of_two(-e), 0.0}, e};
    if (r.d.hi == 0 || !std::isfinite(r.d.hi))
        return {r.d, 0};
    sum.add_scaled_product(-r.d.hi, 1.0, 0.0, e);
    r.d.lo = sum.value_times_power_of_two(-e);
    return r;
}

std::size_t wanted_starts(const LevelTable &table, const ListParams &params, unsigned threads)
{
    return pieces_for(combinations_of(table, params.split, table.nlevels()), threads, 16);
}

uint64_t key_of(const LowerEntry &e) { return e.key; }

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

// The entries come in order of their paths; a stable sort by key makes
// them the list's total order.
void sort_entries(Buffer<LowerEntry> &entries, Jobs &jobs)
{
    const std::size_t n = entries.size();
    if (n <= short_list) {
        Buffer<LowerEntry> spare = allocated<LowerEntry>(n, n);
        radix_sort_descending(entries.data(), n, spare.data(), key_of);
        jobs.advance(scatter_chunks + sort_buckets);
        return;
    }
    // A sample sort: splitters from a sample, every entry scattered into
    // its bucket in order, the buckets sorted side by side, each in the
    // place it had before the scatter.
    const std::size_t samples = 4096;
    std::vector<LowerEntry> sample;
    for (std::size_t k = 0; k < samples; ++k)
        sample.push_back(entries[k * (n / samples)]);
    std::sort(sample.begin(), sample.end(), before);
    std::vector<LowerEntry> splitters;
    for (std::size_t b = 1; b < sort_buckets; ++b)
        splitters.push_back(sample[b * samples / sort_buckets]);
    const auto bucket_of = [&splitters](const LowerEntry &e) {
        return static_cast<std::size_t>(std::upper_bound(splitters.begin(), splitters.end(), e, before) -
                                        splitters.begin());
    };
    const auto chunk_begin = [n](std::size_t c) { return c * n / scatter_chunks; };
    std::vector<std::size_t> counts(scatter_chunks * sort_buckets, 0);
    jobs.run(scatter_chunks, [&](std::size_t c) {
        for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
            ++counts[c * sort_buckets + bucket_of(entries[i])];
    });
    // Bucket by bucket, chunk by chunk.
    std::vector<std::size_t> at(scatter_chunks * sort_buckets), bucket_begin(sort_buckets + 1, 0);
    std::size_t position = 0;
    for (std::size_t b = 0; b < sort_buckets; ++b) {
        bucket_begin[b] = position;
        for (std::size_t c = 0; c < scatter_chunks; ++c) {
            at[c * sort_buckets + b] = position;
            position += counts[c * sort_buckets + b];
        }
    }
    bucket_begin[sort_buckets] = position;
    Buffer<LowerEntry> sorted = allocated<LowerEntry>(n, n);
    jobs.run(scatter_chunks, [&](std::size_t c) {
        for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
            sorted[at[c * sort_buckets + bucket_of(entries[i])]++] = entries[i];
        jobs.advance(1);
    });
    jobs.run(sort_buckets, [&](std::size_t b) {
        radix_sort_descending(sorted.data() + bucket_begin[b], bucket_begin[b + 1] - bucket_begin[b],
                              entries.data() + bucket_begin[b], key_of);
        jobs.advance(1);
    });
    entries.swap(sorted);
}

// prefix[k] = the sum of the first k weights, in double-double: each piece
// of the list summed from 0 on its own, then the pieces' sums carried into
// the pieces after them.  The pieces depend on the list's length alone, so
// the sums have the same bits on any number of threads.
void prefix_sums(LowerList::Data &d, Jobs &jobs)
{
    const std::size_t n = d.entries.size();
    d.prefix = allocated<DoubleDouble>(n + 1, n);
    d.prefix[0] = DoubleDouble{};
    const std::size_t piece = std::max(short_list, (n + prefix_chunks - 1) / prefix_chunks);
    const std::size_t pieces = (n + piece - 1) / piece;
    d.keys = allocated<uint64_t>(n, n);
    jobs.run(pieces, [&](std::size_t p) {
        DoubleDouble s;
        for (std::size_t i = p * piece; i < std::min(n, (p + 1) * piece); ++i) {
            s = plus(s, d.entries[i].weight);
            d.prefix[i + 1] = s;
            d.keys[i] = d.entries[i].key;
        }
    });
    std::vector<DoubleDouble> carried(pieces);
    for (std::size_t p = 1; p < pieces; ++p)
        carried[p] = plus(carried[p - 1], d.prefix[p * piece]);
    jobs.run(pieces, [&](std::size_t p) {
        if (p == 0)
            return;
        for (std::size_t i = p * piece; i < std::min(n, (p + 1) * piece); ++i)
            d.prefix[i + 1] = plus(carried[p], d.prefix[i + 1]);
    });
    jobs.advance(2);
}

}

double largest_upper_product(const LevelTable &table, int32_t split)
{
    double p = 1.0;
    for (int32_t l = 0; l < split; ++l) {
        const std::size_t level = static_cast<std::size_t>(l);
        p = p * (table.counts()[level] > 0 ? table.values()[static_cast<std::size_t>(table.offsets()[level])] : 0.0);
    }
    return p;
}

const char *unfit_split(const LevelTable &table, const ListParams &params)
{
    if (!table.built())
        return "raw tables carry no promise";
    const int32_t n = table.nlevels();
    if (params.split < 0 || params.split > n)
        return "its split is not a level of the table";
    // Nothing to list, or nothing to decide: a list of everything is only
    // its total.
    if (params.split == n || params.everything)
        return nullptr;
    const std::size_t split = static_cast<std::size_t>(params.split);
    uint64_t combinations = 1;
    for (std::size_t l = split; l < table.counts().size(); ++l) {
        const uint64_t c = static_cast<uint64_t>(table.counts()[l]);
        if (c > 0 && combinations > (uint64_t{1} << 63) / c)
            return "its lower levels have more than 2^63 combinations";
        combinations *= c;
    }
    const std::vector<Scaled> below = largest_products_below(table);
    for (std::size_t l = split + 1; l < table.counts().size(); ++l)
        if (below[l].m != 0 && below[l].e >= 849)
            return "values after its lower levels' first can regrow a product by 2^850";
    if (!(params.boundary >= 0x1p-150 && params.boundary <= 0x1p128))
        return "its boundary is no threshold's";
    const Scaled floor = list_floor(table, params);
    if (below[split].m != 0 && below[split].e - floor.e + 1 > key_exponents)
        return "its lower products span more binades than a key holds";
    return nullptr;
}

Scaled list_floor(const LevelTable &table, const ListParams &params)
{
    if (params.everything)
        return scaled_zero;
    const double largest = largest_upper_product(table, params.split);
    if (largest == 0)
        return unreachable;
    return widened(divided(scaled(params.boundary), scaled(largest)),
                   -window(table.nlevels() - params.split));
}

std::size_t count_listed(const LevelTable &table, const ListParams &params, std::size_t most, Jobs *jobs)
{
    const Lower lower = lower_of(table, params);
    std::size_t n = 0;
    for (const Start &s : starts_of(lower, 1)) {
        enumerate(*lower.data, lower.scaled_values, lower.scaled_weights, lower.below, lower.floor, s, jobs,
                  [&n, most](const Scaled &, double, uint64_t) { return ++n <= most; });
    }
    return n;
}

std::size_t machine_list_bytes()
{
    // The physical memory, asked once: Linux reads it from /proc.
    static const std::size_t physical = [] {
#ifdef _WIN32
        MEMORYSTATUSEX status;
        status.dwLength = sizeof status;
        if (GlobalMemoryStatusEx(&status))
            return static_cast<std::size_t>(std::min<DWORDLONG>(status.ullTotalPhys, status.ullAvailVirtual));
#else
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page > 0)
            return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#endif
        return std::size_t{1} << 31;
    }();
    std::size_t room = physical / 2;
#ifndef _WIN32
    // An address-space limit (ulimit -v, prlimit --as) counts every
    // mapping of the process, the list's among them.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::size_t used = 0;
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            unsigned long pages = 0;
            if (std::fscanf(statm, "%lu", &pages) == 1)
                used = static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
            std::fclose(statm);
        }
        const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
        room = std::min(room, cap > used ? (cap - used) / 2 : 0);
    }
#endif
    return room;
}

unallocated_list::unallocated_list(std::size_t entries, std::size_t bytes)
    : out_of_memory("meet's list of " + std::to_string(entries) + " lower combinations needs " + std::to_string(bytes) +
                    " bytes, which this process could not allocate; give a memory limit below that, so that "
                    "meet lists fewer levels and walks more, or sum by the walk"),
      bytes_(bytes)
{
}

std::size_t list_units(const LevelTable &table, const ListParams &params, unsigned threads)
{
    const Lower lower = lower_of(table, params);
    const std::size_t starts = starts_of(lower, wanted_starts(table, params, threads)).size();
    return params.everything ? 1 : 2 * starts + scatter_chunks + sort_buckets + 2;
}

LowerList build_list(const LevelTable &table, const ListParams &params, std::size_t memory_limit, Jobs &jobs)
{
    Lower lower = lower_of(table, params);
    LowerList::Data &d = *lower.data;
    const std::vector<Start> starts = starts_of(lower, wanted_starts(table, params, jobs.threads()));
    if (params.everything) {
        // The sum of every lower combination's weight product is the
        // product of the levels' sums: each level summed exactly, and the
        // product carried in double-double with an exponent of its own (so
        // that it neither overflows nor underflows on the way), its four
        // partial products added exactly at each level.
        ScaledDoubleDouble total{{1.0, 0.0}, 0};
        for (std::size_t j = 0; j < d.counts.size(); ++j) {
            ExactSum level;
            for (int32_t i = 0; i < d.counts[j]; ++i)
                level.add(d.weights[d.offsets[j] + static_cast<std::size_t>(i)]);
            const ScaledDoubleDouble w = scaled_double_double(level);
            ExactSum product;
            product.add_product(total.d.hi, w.d.hi, w.d.lo);
            if (total.d.lo != 0)
                product.add_product(total.d.lo, w.d.hi, w.d.lo);
            const int64_t exponent = total.e + w.e;
            total = scaled_double_double(product);
            if (total.d.hi != 0 && std::isfinite(total.d.hi))
                total.e += exponent;
        }
        d.total = total.d;
        d.total_exponent = total.e;
        jobs.advance(list_units(table, params, jobs.threads()));
        return LowerList(std::move(lower.data));
    }
    std::vector<std::size_t> counts(starts.size(), 0), first(starts.size() + 1, 0);
    const auto fill = [&](std::size_t k, std::size_t at) {
        enumerate(d, lower.scaled_values, lower.scaled_weights, lower.below, lower.floor, starts[k], &jobs,
                  [&](const Scaled &value, double weight, uint64_t path) {
                      d.entries[at++] = {d.key(value), path, weight};
                      return ++counts[k], true;
                  });
        jobs.advance(2);
    };
    double room = starts.empty() ? 0 : 1;  // combinations below a start
    for (std::size_t j = starts.empty() ? 0 : static_cast<std::size_t>(starts.front().level); j < d.counts.size(); ++j)
        room *= d.counts[j];
    const double one_pass = sizeof(LowerEntry) * room * static_cast<double>(starts.size());
    const std::size_t share = static_cast<std::size_t>(room);
    if (one_pass <= static_cast<double>(std::min(memory_limit, one_pass_bytes))) {
        // Room for every combination below every start, where it can be had.
        try {
            d.entries = Buffer<LowerEntry>(share * starts.size());
        } catch (const std::bad_alloc &) {
        }
    }
    if (d.entries.size() > 0) {
        // One pass fills each start's share, and the shares close up after.
        jobs.run(starts.size(), [&](std::size_t k) { fill(k, k * share); });
        for (std::size_t k = 0; k < starts.size(); ++k) {
            first[k + 1] = first[k] + counts[k];
            if (first[k] != k * share)
                std::memmove(static_cast<void *>(&d.entries[first[k]]), &d.entries[k * share],
                             counts[k] * sizeof(LowerEntry));
        }
        d.entries.shrink(first.back());
    } else {
        // Counted first, then filled where counted.
        jobs.run(starts.size(), [&](std::size_t k) {
            enumerate(d, lower.scaled_values, lower.scaled_weights, lower.below, lower.floor, starts[k], &jobs,
                      [&](const Scaled &, double, uint64_t) { return ++counts[k], true; });
        });
        for (std::size_t k = 0; k < starts.size(); ++k)
            first[k + 1] = first[k] + counts[k];
        const std::size_t n = first.back();
        if (list_bytes(n) > memory_limit)
            throw input_error("the list of " + std::to_string(n) + " lower combinations would take " +
                              std::to_string(list_bytes(n)) + " bytes, more than the memory limit of " +
                              std::to_string(memory_limit));
        d.entries = allocated<LowerEntry>(n, n);
        std::fill(counts.begin(), counts.end(), 0);
        jobs.run(starts.size(), [&](std::size_t k) { fill(k, first[k]); });
    }
    // One lower level comes in table order, sorted already.
    if (d.counts.size() > 1)
        sort_entries(d.entries, jobs);
    else
        jobs.advance(scatter_chunks + sort_buckets);
    prefix_sums(d, jobs);
    return LowerList(std::move(lower.data));
}

}

LowerList::LowerList(std::unique_ptr<Data> data) : data_(std::move(data)) {}
LowerList::LowerList(LowerList &&) noexcept = default;
LowerList &LowerList::operator=(LowerList &&) noexcept = default;
LowerList::~LowerList() = default;

const ListParams &LowerList::params() const { return data_->params; }
std::size_t LowerList::size() const { return data_->entries.size(); }

LowerList LowerList::build(const LevelTable &table, const ListParams &params, const Options &options)
{
    detail::RoundToNearest nearest;
    const std::size_t limit = detail::list_limit(options.memory_limit);
    detail::Jobs jobs(options, detail::list_units(table, params, thread_count(options.threads)));
    LowerList list = detail::build_list(table, params, limit, jobs);
    jobs.finish();
    return list;
}

}
