// Many threads at once on shared level tables: every result as if computed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "random_tables.h"
#include "reference_model.h"

namespace {

// Checks that concurrent calls do not disturb each other. The main thread computes the expected
// results with the reference model, then sixteen threads walk the same 24 tables and calls, each
// writing to cells of its own and counting wrong rounds in a shared atomic. After the joins the
// test looks at that count, at the spare cells around each thread's output, and at the shared
// inputs against copies taken beforehand.
constexpr int thread_count = 16;
constexpr int rounds = 40;

TEST(Threads, SharedTablesDistinctResults)
{
    const Api &api = shared_api();
    Draw d(8);
    std::vector<LevelTable> tables;
    std::vector<RecfunCall> calls;
    for (int k = 0; k < 24; ++k) {
        tables.push_back(k % 2 ? many_sibling_table(d) : wild_table(d));
        calls.push_back(wild_recfun_call(d));
    }
    std::vector<double> want_product, want_recfun;
    for (const LevelTable &t : tables)
        want_product.push_back(model_prodrecfunction(t));
    for (const RecfunCall &c : calls)
        want_recfun.push_back(model_recfun(c));
    // Added from left to right in double with round-to-nearest, the small terms vanish: 1e16 + 0.6
    // rounds back to 1e16, adding 1.0 is a tie that goes to the even 1e16, and -1e16 then leaves
    // exactly 0.0.
    const std::vector<double> addends = {0.1, 0.2, 0.3, 1e16, 1.0, -1e16};
    const std::vector<int32_t> counts = {5, -7, 4, 2147483647, 1};  // wraps to -2^31 + 2

    // The threads read the same tables and write only their own cells,
    // which lie between cells that nobody may write.
    const std::vector<LevelTable> tables_before = tables;
    const std::vector<RecfunCall> calls_before = calls;
    const double spare = from_bits(0x7FF4DEADBEEF0123u);
    std::vector<double> results(3 * thread_count, spare), totals(3 * thread_count, spare);
    constexpr int32_t count = 5;
    // With count 5 a thread has eight cells: 0 and 7 are spare, and 1 to 6 take the count + 1
    // sums, the total last.
    std::vector<int32_t> prefix(thread_count * (count + 3), 0x5A5A5A5A);
    std::atomic<int> mismatches{0};
    std::atomic<int> ready{0};
    auto work = [&](int id) {
        // All threads start their calls together.
        ready.fetch_add(1);
        // Waits for thread_count arrivals, so starting fewer threads than that would leave them
        // spinning forever.
        while (ready.load() < thread_count)
            std::this_thread::yield();
        double *result = &results[3 * id + 1];
        double *total = &totals[3 * id + 1];
        int32_t *sums = &prefix[id * (count + 3) + 1];
        for (int r = 0; r < rounds; ++r) {
            // Threads start one table apart: thread 3 takes table 3 in round 0 and wraps to table
            // 0 in round 21. Forty rounds lead each thread through all 24 tables.
            const size_t k = static_cast<size_t>(id + r) % tables.size();
            const LevelTable &t = tables[k];
            const int32_t n = t.nlevels();
            api.prodrecfunction(result, &t.threshold, t.values.data(), t.weights.data(), &n,
                                t.counts.data(), t.bounds.data());
            const RecfunCall &c = calls[k];
            const int32_t cn = c.table.nlevels();
            const double direct = api.recfun(c.level, c.valueprod, c.weightprod, &c.table.threshold,
                                             c.table.values.data(), c.table.weights.data(), &cn,
                                             c.table.counts.data(), c.offsets.data(),
                                             c.table.bounds.data());
            api.sum(addends.data(), static_cast<int32_t>(addends.size()), total);
            api.cumsum(counts.data(), &count, sums);
            if (!same_result(*result, want_product[k]) || !same_result(direct, want_recfun[k]) ||
                *total != 0.0 || sums[count] != -2147483646)  // the total wraps
                mismatches.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < thread_count; ++id)
        threads.emplace_back(work, id);
    // The lambda refers to this function's locals, so the threads must end before those go;
    // joining also makes their writes visible to the checks below.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (int id = 0; id < thread_count; ++id) {
        for (int side : {0, 2}) {
            EXPECT_EQ(bits(results[3 * id + side]), bits(spare));
            EXPECT_EQ(bits(totals[3 * id + side]), bits(spare));
        }
        EXPECT_EQ(prefix[id * (count + 3)], 0x5A5A5A5A);
        EXPECT_EQ(prefix[id * (count + 3) + count + 2], 0x5A5A5A5A);
    }
    const auto same = [](const std::vector<double> &a, const std::vector<double> &b) {
        // The four-iterator form also rejects a changed length, and comparing bits lets an
        // unchanged NaN pass.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](double x, double y) { return bits(x) == bits(y); });
    };
    const auto expect_unchanged = [&](const LevelTable &now, const LevelTable &before) {
        EXPECT_EQ(now.counts, before.counts);
        EXPECT_TRUE(same(now.values, before.values));
        EXPECT_TRUE(same(now.weights, before.weights));
        EXPECT_TRUE(same(now.bounds, before.bounds));
        EXPECT_EQ(bits(now.threshold), bits(before.threshold));
    };
    for (size_t k = 0; k < tables.size(); ++k) {
        expect_unchanged(tables[k], tables_before[k]);
        expect_unchanged(calls[k].table, calls_before[k].table);
        EXPECT_EQ(calls[k].offsets, calls_before[k].offsets);
    }
}

}
