// Meet's pace on the skewed 12 x 16 table at 1e-5: every thread against one, its list's sort against a plain radix sort, its list memory fresh against kept.
//
// Every figure is a ratio of two sides timed in one run, their repetitions
// interleaved in a shuffled order, so that drift in a shared machine's
// speed affects both sides alike; each side's best, median and worst.
// Arguments: the repetitions of each side (default 7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "layer/event.h"
#include "layer/jobs.h"
#include "meet/list_sort.h"
#include "meet/lower_list.h"
#include "meet/meet_plan.h"
#include "skewed.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvolo::detail::Buffer;
using tarvolo::detail::LowerEntry;

struct Side {
    Side(std::string name_, std::function<void()> run_, std::function<void()> before_ = [] {})
        : name(std::move(name_)), run(std::move(run_)), before(std::move(before_))
    {
    }
    std::string name;
    std::function<void()> run;
    std::function<void()> before;  // untimed, before each run
    std::vector<double> seconds;
};

// Runs every side `repetitions` times, interleaved in a shuffled order.
void interleaved(std::vector<Side> &sides, int repetitions)
{
    std::vector<std::size_t> order;
    for (int r = 0; r < repetitions; ++r)
        for (std::size_t s = 0; s < sides.size(); ++s)
            order.push_back(s);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(2027));
    for (std::size_t s : order) {
        sides[s].before();
        const auto start = Clock::now();
        sides[s].run();
        sides[s].seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    for (Side &side : sides)
        std::sort(side.seconds.begin(), side.seconds.end());
}

double best(const Side &s) { return s.seconds.front(); }

void print(const Side &s, double scale, const char *unit)
{
    std::printf("  %-44s best %9.3f  median %9.3f  worst %9.3f %s\n", s.name.c_str(), scale * s.seconds.front(),
                scale * s.seconds[s.seconds.size() / 2], scale * s.seconds.back(), unit);
}

// A plain least-significant-digit radix sort, the yardstick: eight passes
// of a byte each over the whole key, stable, descending, between the
// entries and a spare of as many, on one thread.
void plain_radix_sort(LowerEntry *items, LowerEntry *spare, std::size_t n)
{
    LowerEntry *from = items, *to = spare;
    for (int d = 0; d < 8; ++d) {
        std::size_t counts[256] = {};
        for (std::size_t i = 0; i < n; ++i)
            ++counts[(~from[i].key >> (8 * d)) & 0xFF];
        std::size_t at = 0;
        for (std::size_t &c : counts) {
            const std::size_t here = c;
            c = at;
            at += here;
        }
        for (std::size_t i = 0; i < n; ++i)
            to[counts[(~from[i].key >> (8 * d)) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
}

}

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const unsigned cores = tarvolo::thread_count(0);
    const tarvolo::LevelTable table = skewed(12, 16);
    const double threshold = 1e-5;
    tarvolo::Options one, every;
    for (tarvolo::Options *o : {&one, &every}) {
        o->method = tarvolo::Method::meet;
        o->tail = tarvolo::Tail::upper;
        o->comparison = tarvolo::Comparison::single;  // the walk's test, which the figures are of
    }
    one.threads = 1;
    every.threads = cores;
    const double sum_one = tarvolo::prodsum(table, threshold, one), sum_every = tarvolo::prodsum(table, threshold, every);
    if (std::memcmp(&sum_one, &sum_every, sizeof sum_one) != 0) {
        std::fprintf(stderr, "one thread gives %.17g and %u threads %.17g\n", sum_one, cores, sum_every);
        return 1;
    }

    // 1. The whole meet, on every thread and on one.
    std::vector<Side> meets = {{"meet, 1 thread", [&] { tarvolo::prodsum(table, threshold, one); }},
                               {"meet, " + std::to_string(cores) + " threads", [&] { tarvolo::prodsum(table, threshold, every); }}};
    interleaved(meets, repetitions);
    std::printf("Skewed 12 x 16 at 1e-5, meet (s):\n");
    for (const Side &s : meets)
        print(s, 1, "s");
    const double speedup = best(meets[0]) / best(meets[1]);
    std::printf("  %u threads: %.3f s, %.2f times one thread; targets <= 0.15 s: %s, >= 10 times: %s\n\n", cores,
                best(meets[1]), speedup, best(meets[1]) <= 0.15 ? "met" : "missed", speedup >= 10 ? "met" : "missed");

    // 2. The list's sort against a plain radix sort of the same entries,
    // which come to the sort in order of their paths.
    const tarvolo::detail::MeetPlan plan =
        tarvolo::detail::plan(table, tarvolo::detail::thresholds_of({threshold}),
                              {tarvolo::Tail::upper, tarvolo::Comparison::single}, cores, 0, false, nullptr);
    std::vector<LowerEntry> in_path_order;
    std::vector<LowerEntry> sorted;
    {
        tarvolo::detail::Jobs jobs(every, 0);
        const tarvolo::detail::LowerList list = tarvolo::detail::build_list(table, plan.lists[0], plan.list_limit, jobs);
        sorted.assign(list.entries.data(), list.entries.data() + list.size());
    }
    in_path_order = sorted;
    std::sort(in_path_order.begin(), in_path_order.end(),
              [](const LowerEntry &a, const LowerEntry &b) { return a.path < b.path; });
    const std::size_t n = in_path_order.size();
    Buffer<LowerEntry> entries = Buffer<LowerEntry>::within(n, tarvolo::default_list_bytes),
                       spare = Buffer<LowerEntry>::within(n, tarvolo::default_list_bytes);
    const auto fresh = [&] {
        entries.resize(n);
        std::memcpy(static_cast<void *>(entries.data()), in_path_order.data(), n * sizeof(LowerEntry));
    };
    const auto meet_sort = [&](const tarvolo::Options &o) {
        tarvolo::detail::Jobs jobs(o, 0);
        tarvolo::detail::sort_entries(entries, spare, jobs);
    };
    std::vector<Side> sorts = {
        {"plain 8-pass radix sort, 1 thread", [&] { plain_radix_sort(entries.data(), spare.data(), n); }, fresh},
        {"meet's sort, 1 thread", [&] { meet_sort(one); }, fresh},
        {"meet's sort, " + std::to_string(cores) + " threads", [&] { meet_sort(every); }, fresh}};
    for (Side &s : sorts) {
        s.before();
        s.run();
        if (std::memcmp(entries.data(), sorted.data(), n * sizeof(LowerEntry)) != 0) {
            std::fprintf(stderr, "%s does not give the list's order\n", s.name.c_str());
            return 1;
        }
    }
    interleaved(sorts, repetitions);
    std::printf("Its list's sort, %zu entries of %zu bytes (ns an entry):\n", n, sizeof(LowerEntry));
    for (const Side &s : sorts)
        print(s, 1e9 / static_cast<double>(n), "ns");
    const double sort_ratio = best(sorts[1]) / best(sorts[0]);
    std::printf("  meet's sort on 1 thread over the plain radix sort: %.2f (target <= 1: %s); on %u threads %.2f\n\n",
                sort_ratio, sort_ratio <= 1 ? "met" : "missed", cores, best(sorts[2]) / best(sorts[0]));
    entries = {};
    spare = {};

    // 3. The list's memory: fresh, every page faulted in, against kept
    // from the call before.
    const auto let_go = [] { tarvolo::detail::ListMemory::store().let_go_idle(); };
    const std::string threads = std::to_string(cores) + " threads";
    std::vector<Side> memory = {
        {"meet, 1 thread, list memory fresh", [&] { tarvolo::prodsum(table, threshold, one); }, let_go},
        {"meet, 1 thread, list memory kept", [&] { tarvolo::prodsum(table, threshold, one); }},
        {"meet, " + threads + ", list memory fresh", [&] { tarvolo::prodsum(table, threshold, every); }, let_go},
        {"meet, " + threads + ", list memory kept", [&] { tarvolo::prodsum(table, threshold, every); }}};
    interleaved(memory, repetitions);
    std::printf("Its list memory, fresh (every page faulted in) and kept from the call before (s):\n");
    for (const Side &s : memory)
        print(s, 1, "s");
    std::printf("  kept over fresh: %.2f on 1 thread, %.2f on %u; the store holds %.1f MiB between calls\n",
                best(memory[1]) / best(memory[0]), best(memory[3]) / best(memory[2]), cores,
                static_cast<double>(tarvolo::detail::ListMemory::store().held()) / (1 << 20));
    return 0;
}
