// Meet in the middle for every event side by side: each tail and comparison against the upper tail by the single-precision test.
//
// Each workload is summed by meet on every core for the four events, the
// runs of all workloads and events interleaved in a shuffled order, so
// that drift in a shared machine's speed affects every side of a ratio
// alike.  It prints the best, median and worst time of each, and the
// ratio of the best to the best of the upper tail by the single-precision
// test, whose target is at most 1.5 for the skewed tables.  Arguments:
// the number of runs of each (default 7).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "skewed.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    const char *name;
    tarvolo::Tail tail;
    tarvolo::Comparison comparison;
};

const Event events[] = {{"upper single", tarvolo::Tail::upper, tarvolo::Comparison::single},
                        {"lower single", tarvolo::Tail::lower, tarvolo::Comparison::single},
                        {"upper exact", tarvolo::Tail::upper, tarvolo::Comparison::exact},
                        {"lower exact", tarvolo::Tail::lower, tarvolo::Comparison::exact}};
constexpr std::size_t event_count = sizeof events / sizeof events[0];

tarvolo::Options meet_options(const Event &event)
{
    tarvolo::Options o;
    o.method = tarvolo::Method::meet;
    o.tail = event.tail;
    o.comparison = event.comparison;
    return o;
}

double meet(const tarvolo::LevelTable &table, double threshold, const Event &event)
{
    return tarvolo::prodsum(table, threshold, meet_options(event));
}

// 12 levels, each the attainable p-values of an upper-tail test of a
// Binomial(10, 1/2) count, weighted by their null probabilities: the
// table whose lower tail, compared exactly, is Fisher's combination of
// twelve such tests.
tarvolo::LevelTable binomial_pvalues()
{
    std::vector<double> pmf;
    for (int k = 0; k <= 10; ++k)
        pmf.push_back(std::tgamma(11.0) / (std::tgamma(k + 1.0) * std::tgamma(11.0 - k)) / 1024);
    const tarvolo::PvalueLevel level = tarvolo::pvalue_level({pmf.data(), pmf.size()}, tarvolo::Alternative::greater);
    return tarvolo::LevelTable::build(std::vector<std::vector<double>>(12, level.pvalues),
                                      std::vector<std::vector<double>>(12, level.probabilities));
}

// The threshold, found by bisection in log scale, at which the lower tail
// compared exactly holds about `tail` of the weight.
double threshold_for_lower_tail(const tarvolo::LevelTable &table, double tail)
{
    double below = std::log(1e-40), above = 0;
    for (int k = 0; k < 24; ++k) {
        const double mid = (below + above) / 2;
        (meet(table, std::exp(mid), events[3]) < tail ? below : above) = mid;
    }
    return std::exp(above);
}

struct Workload {
    std::string name;
    tarvolo::LevelTable table;
    double threshold;
    bool has_target;
    std::vector<double> seconds[event_count];
};

double seconds_of(const Workload &w, const Event &event)
{
    const auto start = Clock::now();
    meet(w.table, w.threshold, event);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where no product of a table ties with the threshold (continuous values,
// a threshold that is no product), the two tails compared exactly add up
// to the whole weight: a check that each is the sum it should be.
bool tails_add_up(const Workload &w)
{
    const double upper = meet(w.table, w.threshold, events[2]), lower = meet(w.table, w.threshold, events[3]);
    const double total = meet(w.table, 0.0, events[2]);
    if (std::fabs(upper + lower - total) <= 1e-12 * total)
        return true;
    std::fprintf(stderr, "%s: the upper tail %.17g and the lower %.17g add up to %.17g, not %.17g\n", w.name.c_str(),
                 upper, lower, upper + lower, total);
    return false;
}

}

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const unsigned cores = tarvolo::thread_count(0);
    std::vector<Workload> workloads;
    workloads.push_back({"skewed 10x20 at 1e-3", skewed(10, 20), 1e-3, true, {}});
    workloads.push_back({"skewed 12x16 at 1e-5", skewed(12, 16), 1e-5, true, {}});
    const tarvolo::LevelTable pvalues = binomial_pvalues();
    workloads.push_back({"binomial p-values 12x11", pvalues, threshold_for_lower_tail(pvalues, 1e-3), false, {}});
    for (const Workload &w : workloads)
        if (w.has_target && !tails_add_up(w))
            return 1;

    // Every run of every workload and event once, in a shuffled order.
    std::vector<std::pair<std::size_t, std::size_t>> order;
    for (std::size_t k = 0; k < workloads.size(); ++k)
        for (std::size_t e = 0; e < event_count; ++e)
            for (int r = 0; r < runs; ++r)
                order.push_back({k, e});
    std::shuffle(order.begin(), order.end(), std::mt19937_64(2026));
    for (const auto &[k, e] : order)
        workloads[k].seconds[e].push_back(seconds_of(workloads[k], events[e]));

    std::printf("Meet on %u threads, %d runs of each, interleaved: best, median and worst seconds\n", cores, runs);
    for (Workload &w : workloads) {
        std::printf("\n%s (threshold %.6g, its lower tail compared exactly %.4g)\n", w.name.c_str(), w.threshold,
                    meet(w.table, w.threshold, events[3]));
        std::printf("  %-13s %9s %9s %9s %12s%s\n", "event", "best", "median", "worst", "best/upper",
                    w.has_target ? "  target" : "");
        for (auto &s : w.seconds)
            std::sort(s.begin(), s.end());
        const double reference = w.seconds[0].front();
        for (std::size_t e = 0; e < event_count; ++e) {
            const std::vector<double> &s = w.seconds[e];
            const double ratio = s.front() / reference;
            std::printf("  %-13s %9.4f %9.4f %9.4f %12.2f%s\n", events[e].name, s.front(), s[s.size() / 2], s.back(),
                        ratio, !w.has_target || e == 0 ? "" : ratio <= 1.5 ? "  <= 1.5: met" : "  <= 1.5: not met");
        }
    }
    return 0;
}
