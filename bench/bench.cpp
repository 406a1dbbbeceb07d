// Speed of the library against a literal build of its design and against floors.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "baseline.h"
#include "best_of.h"
#include "tarvolo.h"

namespace {

// Times the library's product sum, sum and cumulative sum against the baseline's, and against two
// floors that do only the additions or the copying. The tables and arrays are built during static
// initialization from one seeded generator, with each table's levels laid end to end in flat
// vectors. main registers the benchmarks, runs them interleaved, requires the two product sums to
// agree on the three larger tables, and only then prints the ratios. Benchmark names link the
// steps: the comparison list finds its times by the names that main registers.
struct Table {
    std::vector<int32_t> counts;
    std::vector<double> values, weights, bounds;
    double threshold;
};

using ProductSum = void (*)(double *, const double *, const double *,
                            const double *, const int32_t *, const int32_t *,
                            const double *);

// Both implementations are called through the same function pointer type, so each side pays for
// the same indirect call. The level count sits in a local because the routines take it by address.
double run(ProductSum f, const Table &t)
{
    const int32_t n = static_cast<int32_t>(t.counts.size());
    double r;
    f(&r, &t.threshold, t.values.data(), t.weights.data(), &n, t.counts.data(),
      t.bounds.data());
    return r;
}

// Shared by the globals below, which draw from it in the order they are defined. Moving one of
// them, or adding a draw, changes the data of those after it.
std::mt19937_64 rng(2026);
double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// Appends one level, sorted by non-increasing value.
void add_level(Table &t, std::vector<double> values)
{
    // The walks leave a level at the first item that misses the threshold, so a larger value
    // placed after a smaller one could be lost.
    std::sort(values.begin(), values.end(), std::greater<double>());
    t.counts.push_back(static_cast<int32_t>(values.size()));
    t.values.insert(t.values.end(), values.begin(), values.end());
    // Weights are drawn after the sort and belong to sorted positions, so they do not depend on
    // the values.
    for (size_t i = 0; i < values.size(); ++i)
        t.weights.push_back(uniform(0, 1));
}

// bounds[l]: the product of the largest values of levels l .. last.
void set_bounds(Table &t)
{
    // Needs at least one level, since n - 1 is unsigned. bounds[0] stays 0; the baseline reads
    // only bounds[level + 1].
    const size_t n = t.counts.size();
    t.bounds.assign(n, 0.0);
    // Built from the last level up: with largest values 0.9, 0.8 and 0.5, bounds[2] is 0.5 and
    // bounds[1] is 0.4.
    double bound = 1.0;
    for (size_t l = n - 1; l >= 1; --l) {
        // The counts before level l add up to the index of its first item, which is its largest
        // because add_level sorts.
        const size_t first = static_cast<size_t>(
            std::accumulate(t.counts.begin(), t.counts.begin() + l, 0));
        bound = bound * t.values[first];
        t.bounds[l] = bound;
    }
}

// Six levels of 14 items make 14^6 = 7529536 combinations, with products from about 0.0018 to 1,
// so the threshold of 0.02 cuts off only part of them.
Table leafy()
{
    Table t;
    for (int l = 0; l < 6; ++l) {
        std::vector<double> v(14);
        for (double &x : v)
            x = uniform(0.35, 1);
        add_level(t, v);
    }
    set_bounds(t);
    t.threshold = 0.02;
    return t;
}

// With the first value at 1, about 20 of the 100000 second-level items can be expected to reach
// 0.9998, yet the baseline clears and sums a scratch array of 100000 doubles for each first-level
// item it enters.
Table wide()
{
    Table t;
    std::vector<double> first(300), second(100000);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = 1 - 0.0001 * static_cast<double>(i) / (first.size() - 1);
    for (double &x : second)
        x = uniform(0, 1);
    add_level(t, first);
    add_level(t, second);
    set_bounds(t);
    t.threshold = 0.9998;
    return t;
}

// One factor of 0.5 still passes 0.3 but two give 0.25, so 1501 combinations pass: all ones, or a
// single 0.5 at one of the 1500 levels.
Table deep()
{
    Table t;
    for (int l = 0; l < 1500; ++l)
        add_level(t, {1.0, 0.5});
    // Each level's largest value is 1, so each product of largest values is 1 too.
    t.bounds.assign(1500, 1.0);
    t.threshold = 0.3;
    return t;
}

// Leaves of a walk: the combinations that reach and pass the last level.
long long leaves(const Table &t, size_t level, size_t offset, double p)
{
    // Makes the baseline's tests, narrowing to float included, so that it counts exactly the
    // leaves the baseline adds up.
    long long n = 0;
    const float thr = static_cast<float>(t.threshold);
    const bool last = level + 1 == t.counts.size();
    for (int32_t i = 0; i < t.counts[level]; ++i) {
        const double q = p * t.values[offset + i];
        if (!(static_cast<float>(last ? q : q * t.bounds[level + 1]) >= thr))
            break;
        // Adding this level's count to its offset gives the start of the next level.
        n += last ? 1 : leaves(t, level + 1, offset + t.counts[level], q);
    }
    return n;
}

const Table leafy_table = leafy();
const Table wide_table = wide();
const Table deep_table = deep();
// Values 5 and 3 pass the threshold 2 and 1 does not, so the sum is 0.75. The bounds stay empty
// because the baseline reads none on a single level.
const Table small_table = [] {
    Table t;
    t.counts = {3};
    t.values = {5, 3, 1};
    t.weights = {0.5, 0.25, 0.125};
    t.threshold = 2;
    return t;
}();

const int32_t array_size = 20000000;
const std::vector<double> doubles = [] {
    std::vector<double> v(array_size);
    for (double &x : v)
        x = uniform(-1, 1);
    return v;
}();
const std::vector<int32_t> ints = [] {
    std::vector<int32_t> v(array_size);
    for (int32_t &x : v)
        x = static_cast<int32_t>(rng());
    return v;
}();
// One element longer than the input, as is the output array the baseline gives cumsum.
std::vector<int32_t> int_out(array_size + 1);

void product_sum(benchmark::State &state, ProductSum f, const Table *t)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(run(f, *t));
}

// One dependent addition per passing leaf, the cost of summing them one after another. The leaves
// are counted before the timed loop.
void add_floor(benchmark::State &state)
{
    const long long n = leaves(leafy_table, 0, 0, 1.0);
    for (auto _ : state) {
        double s = 0.0, step = 0x1p-30;
        // Hides the step's value from the compiler, which could otherwise work out the sum without
        // the loop.
        benchmark::DoNotOptimize(step);
        for (long long i = 0; i < n; ++i)
            s = s + step;
        benchmark::DoNotOptimize(s);
    }
    state.counters["leaves"] = static_cast<double>(n);
}

void sum_of(benchmark::State &state, void (*f)(const double *, int32_t, double *))
{
    for (auto _ : state) {
        double r;
        f(doubles.data(), array_size, &r);
        benchmark::DoNotOptimize(r);
    }
}

void cumsum_of(benchmark::State &state, void (*f)(const int32_t *, const int32_t *, int32_t *))
{
    for (auto _ : state) {
        f(ints.data(), &array_size, int_out.data());
        // Makes the compiler treat the output as read, so the writes cannot be dropped.
        benchmark::ClobberMemory();
    }
}

void memcpy_floor(benchmark::State &state)
{
    for (auto _ : state) {
        memcpy(int_out.data(), ints.data(), sizeof(int32_t) * array_size);
        benchmark::ClobberMemory();
    }
}

// measured and against must match names registered in main, or the row is left out. The target
// text also decides which way the ratio is printed.
struct Comparison {
    const char *workload, *measured, *against, *target;
};

// measured / against, as the targets are stated.
const Comparison comparisons[] = {
    {"leafy", "leafy/tarvolo", "leafy/baseline", "baseline/tarvolo >= 2.8"},
    {"leafy vs add floor", "leafy/tarvolo", "leafy/add_floor", "tarvolo/floor <= 0.65"},
    {"wide", "wide/tarvolo", "wide/baseline", "baseline/tarvolo >= 1000"},
    {"deep", "deep/tarvolo", "deep/baseline", "baseline/tarvolo >= 2"},
    {"small (1 level, 3 items)", "small/tarvolo", "small/baseline", "baseline/tarvolo >= 1"},
    {"sum", "sum/tarvolo", "sum/baseline", "baseline/tarvolo >= 0.95"},
    {"cumsum vs memcpy floor", "cumsum/tarvolo", "cumsum/memcpy_floor", "tarvolo/floor <= 1.15"},
    {"cumsum", "cumsum/tarvolo", "cumsum/baseline", "baseline/tarvolo"},
};

}

int main(int argc, char **argv)
{
    using benchmark::RegisterBenchmark;
    const int repetitions = 7;
    const auto add = [&](const char *name, auto fn, auto... args) {
        RegisterBenchmark(name, fn, args...)->Repetitions(repetitions)->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", [](const std::vector<double> &v) {
                // Adds a least-time statistic to the console output; the ratios come from the
                // reporter's own map instead.
                return *std::min_element(v.begin(), v.end());
            });
    };
    add("leafy/tarvolo", product_sum, &::prodrecfunction, &leafy_table);
    add("leafy/baseline", product_sum, &baseline::prodrecfunction, &leafy_table);
    add("leafy/add_floor", add_floor);
    add("wide/tarvolo", product_sum, &::prodrecfunction, &wide_table);
    add("wide/baseline", product_sum, &baseline::prodrecfunction, &wide_table);
    add("deep/tarvolo", product_sum, &::prodrecfunction, &deep_table);
    add("deep/baseline", product_sum, &baseline::prodrecfunction, &deep_table);
    add("small/tarvolo", product_sum, &::prodrecfunction, &small_table);
    add("small/baseline", product_sum, &baseline::prodrecfunction, &small_table);
    add("sum/tarvolo", sum_of, &::sum);
    add("sum/baseline", sum_of, &baseline::sum);
    add("cumsum/tarvolo", cumsum_of, &::cumsum);
    add("cumsum/baseline", cumsum_of, &baseline::cumsum);
    add("cumsum/memcpy_floor", memcpy_floor);

    std::map<std::string, double> best = run_best_of_interleaved(argc, argv);

    for (const Table *t : {&leafy_table, &wide_table, &deep_table}) {
        // The sums must be equal with no tolerance, and a NaN on either side also counts as
        // disagreement.
        if (run(&::prodrecfunction, *t) != run(&baseline::prodrecfunction, *t)) {
            fprintf(stderr, "the library and the baseline disagree\n");
            return 1;
        }
    }
    printf("\nleafy table: %lld leaves pass\n\n", leaves(leafy_table, 0, 0, 1.0));
    printf("%-26s %12s %12s %10s  %s\n", "workload", "tarvolo us", "other us", "ratio", "target");
    for (const Comparison &c : comparisons) {
        // A benchmark filter on the command line can leave a time out. Testing with count first
        // keeps operator[] from inserting a zero.
        if (!best.count(c.measured) || !best.count(c.against))
            continue;
        const double m = best[c.measured], a = best[c.against];
        // Floor rows print measured over floor, so 65 us against 100 prints 0.650; the others
        // print baseline over library, so 280 us against 100 prints 2.800.
        const bool floor = strstr(c.target, "/floor") != nullptr;
        printf("%-26s %12.2f %12.2f %10.3f  %s\n", c.workload, m, a, floor ? m / a : a / m, c.target);
    }
    return 0;
}
