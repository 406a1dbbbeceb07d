// Score tables: sums of scores compared exactly, weights far past binary64, against brute force and exact rationals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tarvolo/scores.hpp>

#include "exact.h"
#include "score_tables.h"
#include "threads.h"
#include "layer/jobs.h"
#include "scores/dense.h"
#include "scores/frame.h"
#include "scores/tuning.h"

namespace {

using namespace score_tables;
using tarvolo::ScoreTable;

tarvolo::Options merge_options(tarvolo::Tail tail)
{
    tarvolo::Options o;
    o.method = tarvolo::Method::merge;
    o.tail = tail;
    o.comparison = tarvolo::Comparison::exact;
    o.threads = 1;
    return o;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// ---------------------------------------------------------------------------
// What is refused
// ---------------------------------------------------------------------------

TEST(ScoreTable, RefusesWhatItCannotSum)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Levels scores, weights;
        std::size_t level, item;
        const char *detail;
    } cases[] = {
        {{}, {}, tarvolo::input_error::npos, tarvolo::input_error::npos, "at least one level"},
        {{{1}}, {{1}, {1}}, tarvolo::input_error::npos, tarvolo::input_error::npos, "1 levels of scores but 2"},
        {{{1, 2}, {1, 2, 3}}, {{1, 1}, {1, 1}}, 1, 2, "3 scores but 2 weights"},
        {{{1, nan}}, {{1, 1}}, 0, 1, "the score is NaN"},
        {{{0}, {1, -inf}}, {{1}, {1, 1}}, 1, 1, "the score is infinite"},
        {{{0}, {1, 2, 3}}, {{1}, {1, -1e-300, 1}}, 1, 1, "the weight is negative"},
        {{{0, 1}}, {{nan, 1}}, 0, 0, "the weight is NaN"},
        {{{0, 1}}, {{1, inf}}, 0, 1, "the weight is infinite"},
    };
    for (const Case &c : cases) {
        try {
            ScoreTable::build(c.scores, c.weights);
            ADD_FAILURE() << c.detail;
        } catch (const tarvolo::input_error &e) {
            EXPECT_EQ(e.level(), c.level) << e.what();
            EXPECT_EQ(e.item(), c.item) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
        }
    }
}

TEST(ScoreTable, RefusesOptionsItDoesNotAnswer)
{
    const ScoreTable t = ScoreTable::build(Levels{{0, 1}}, Levels{{1, 1}});
    const auto refused = [&t](tarvolo::Options o, tarvolo::ScoreOptions s, const char *fragment) {
        try {
            tarvolo::prodsum(t, 0.5, o, s);
            ADD_FAILURE() << fragment;
        } catch (const tarvolo::input_error &e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    };
    tarvolo::Options o = merge_options(tarvolo::Tail::upper);
    o.method = tarvolo::Method::walk;
    refused(o, {}, "the walk is for level tables");
    o = merge_options(tarvolo::Tail::upper);
    o.comparison = tarvolo::Comparison::single;
    refused(o, {}, "compare sums exactly");
    o = merge_options(tarvolo::Tail::upper);
    for (double atol : {-1e-300, -inf, inf, std::numeric_limits<double>::quiet_NaN()})
        refused(o, {atol, false}, "atol");
    // A merge past its memory limit names the level.
    o.memory_limit = 1000;
    try {
        tarvolo::prodsum(ScoreTable::build(Levels(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Levels(10, std::vector<double>(10, 1))),
                         1.0, o);
        ADD_FAILURE();
    } catch (const tarvolo::input_error &e) {
        EXPECT_NE(std::string(e.what()).find("memory limit"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------
// Exact references
// ---------------------------------------------------------------------------

// Exact sums and weights by brute force, merge's bound and the generator of
// hostile tables: score_tables.h.

// ---------------------------------------------------------------------------
// Hostile tables against brute force
// ---------------------------------------------------------------------------

// The thresholds worth asking: sums' nearest doubles and their
// neighbours, the extremes and a NaN.
std::vector<double> thresholds_of(const tarvolo::ScoreDistribution &d)
{
    std::vector<double> t = {inf, -inf, 0.0, -0.0, DBL_MAX, -DBL_MAX, std::numeric_limits<double>::quiet_NaN()};
    // Up to 24 sums, spread over the support.
    const std::size_t n = d.scores.size(), every = std::max<std::size_t>(1, n / 24);
    for (std::size_t i = 0; i < n; i += every)
        if (const double s = d.scores[i]; std::isfinite(s))
            for (double x : {s, std::nextafter(s, inf), std::nextafter(s, -inf)})
                if (std::isfinite(x))
                    t.push_back(x);
    return t;
}

void check_against_brute_force(const Levels &scores, const Levels &weights, const ScoreTable &table,
                               const std::string &what)
{
    const std::vector<Group> groups = brute_force(scores, weights);
    const int factors = static_cast<int>(scores.size());
    const double N = positive_items(weights);
    double combinations = 1;
    for (const auto &level : scores)
        combinations *= static_cast<double>(level.size());
    const tarvolo::Options upper = merge_options(tarvolo::Tail::upper);
    const tarvolo::ScoreDistribution d = tarvolo::distribution(table, upper);
    ASSERT_EQ(d.scores.size(), groups.size()) << what;
    ASSERT_EQ(d.parts_first.size(), groups.size() + 1) << what;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // The parts add up to the exact sum, the first the nearest double.
        Exact sum(1);
        for (std::size_t p = d.parts_first[i]; p < d.parts_first[i + 1]; ++p)
            if (std::isfinite(d.parts[p]))
                sum = sum + Exact::of(1, d.parts[p]);
        EXPECT_EQ(d.parts[d.parts_first[i]], d.scores[i]) << what;
        if (std::isfinite(d.scores[i])) {
            EXPECT_EQ(sign(sum - groups[i].sum), 0) << what << " sum " << i;
            // Nearest: within half the gap to a neighbour.
            const double s = d.scores[i];
            if (std::fabs(s) < DBL_MAX) {
                const Exact gap = (Exact::of(1, s) - groups[i].sum).magnitude();
                const Exact above = Exact::of(1, std::nextafter(s, inf)) - Exact::of(1, s);
                const Exact below = Exact::of(1, s) - Exact::of(1, std::nextafter(s, -inf));
                EXPECT_TRUE(gap.times(2).at_most_times_two_to(above, 0) || gap.times(2).at_most_times_two_to(below, 0))
                    << what << " sum " << i;
            }
        }
        EXPECT_TRUE(within(d.weights[i], groups[i].weight, factors, N + 1)) << what << " sum " << i;
    }
    // Every tail at every threshold, with and without a tolerance.
    const std::vector<double> thresholds = thresholds_of(d);
    for (tarvolo::Tail tail : {tarvolo::Tail::upper, tarvolo::Tail::lower}) {
        for (double atol : {0.0, 4.9e-324, 0.5, 1e300}) {
            const tarvolo::Options o = merge_options(tail);
            // With +inf and -inf among them, the thresholds prune no state.
            const std::vector<double> got = tarvolo::prodsum(table, thresholds, o, {atol, false});
            const std::vector<double> logs = tarvolo::prodsum(table, thresholds, o, {atol, true});
            tarvolo::Options meet = o;
            meet.method = tarvolo::Method::meet;
            const std::vector<double> met = tarvolo::prodsum(table, thresholds, meet, {atol, false});
            // Alone, each prunes the states it cannot take: the same bits.
            if (atol == 0 || atol == 0.5) {
                for (std::size_t t = 0; t < thresholds.size(); ++t)
                    EXPECT_TRUE(same_bits({tarvolo::prodsum(table, thresholds[t], o, {atol, false})}, {got[t]}))
                        << what << " threshold " << thresholds[t] << " alone";
            }
            for (std::size_t t = 0; t < thresholds.size(); ++t) {
                const double s = thresholds[t];
                if (std::isnan(s)) {
                    EXPECT_TRUE(std::isnan(got[t]) && std::isnan(logs[t]) && std::isnan(met[t])) << what;
                    continue;
                }
                Exact exact(factors);
                std::size_t passing = 0;
                for (const Group &g : groups) {
                    bool passes;
                    if (std::isinf(s))
                        passes = (s < 0) == (tail == tarvolo::Tail::upper);
                    else if (tail == tarvolo::Tail::upper)
                        passes = sign(g.sum - Exact::of(1, s) + Exact::of(1, atol)) >= 0;
                    else
                        passes = sign(g.sum - Exact::of(1, s) - Exact::of(1, atol)) <= 0;
                    if (passes) {
                        exact = exact + g.weight;
                        ++passing;
                    }
                }
                EXPECT_TRUE(within(got[t], exact, factors, N + static_cast<double>(passing) + 1))
                    << what << " threshold " << s << " atol " << atol << " tail " << static_cast<int>(tail);
                // Meet in the middle: its two parts' states are at most
                // the combinations.
                EXPECT_TRUE(within(met[t], exact, factors, N + 2 * combinations + 2))
                    << what << " meet, threshold " << s << " atol " << atol << " tail " << static_cast<int>(tail);
                // The logarithm of the same sum, to within its roundings.
                if (got[t] > DBL_MIN && got[t] < DBL_MAX) {
                    EXPECT_NEAR(logs[t], std::log(got[t]), 4e-16 * std::max(1.0, std::fabs(logs[t])) + 2.3e-16) << what;
                } else if (got[t] == 0 && passing == 0) {
                    EXPECT_EQ(logs[t], -inf) << what;
                }
            }
        }
    }
}

TEST(ScoreTable, HostileTablesAgainstBruteForce)
{
    Generator g(20270104);
    for (int n = 0; n < 300; ++n) {
        Levels scores, weights;
        g.table(scores, weights);
        const ScoreTable t = ScoreTable::build(scores, weights);
        const std::string what = "table " + std::to_string(n) + (t.on_lattice() ? " (lattice)" : "");
        check_against_brute_force(scores, weights, t, what);
        if (HasFatalFailure())
            return;
        // Dense and sparse levels give the same bits.
        const ScoreTable sparse = tarvolo::detail::ScoreFrameAccess::sparse(t);
        const tarvolo::ScoreDistribution a = tarvolo::distribution(t, merge_options(tarvolo::Tail::upper));
        const tarvolo::ScoreDistribution b = tarvolo::distribution(sparse, merge_options(tarvolo::Tail::upper));
        EXPECT_TRUE(same_bits(a.weights, b.weights) && same_bits(a.parts, b.parts)) << what;
    }
}

// ---------------------------------------------------------------------------
// Ties, lattices and the error bound on Poisson-binomials
// ---------------------------------------------------------------------------

TEST(ScoreTable, ComparesExactSumsNotTheirRoundings)
{
    // 0.1 + 0.2 exactly is 0.3000000000000000166..., above the double 0.3
    // and below fl(0.1 + 0.2) = 0.30000000000000004.
    const ScoreTable t = ScoreTable::build(Levels{{0.1}, {0.2}}, Levels{{1}, {1}});
    const tarvolo::Options upper = merge_options(tarvolo::Tail::upper), lower = merge_options(tarvolo::Tail::lower);
    const double rounded = 0.1 + 0.2;
    EXPECT_EQ(tarvolo::prodsum(t, 0.3, upper), 1.0);
    EXPECT_EQ(tarvolo::prodsum(t, rounded, upper), 0.0);
    EXPECT_EQ(tarvolo::prodsum(t, rounded, lower), 1.0);
    EXPECT_EQ(tarvolo::prodsum(t, 0.3, lower), 0.0);
    EXPECT_EQ(tarvolo::prodsum(t, rounded, upper, {1e-16, false}), 1.0);
    EXPECT_EQ(tarvolo::prodsum(t, 0.3, lower, {1e-16, false}), 1.0);
    const tarvolo::ScoreDistribution d = tarvolo::distribution(t, upper);
    ASSERT_EQ(d.scores.size(), 1u);
    EXPECT_EQ(d.scores[0], rounded);  // the nearest double; the parts hold the rest
    ASSERT_EQ(d.parts_first[1], 2u);
    EXPECT_EQ(d.parts[1], -0x1p-55);
}

TEST(ScoreTable, TwentyDiceMergeTheirTies)
{
    // P(S >= 70) for 20 dice is 0.5 + P(S = 70) / 2 = 0.526..., the sum's
    // whole distribution 101 sums; products of exp(score) split them.
    const Levels scores(20, {1, 2, 3, 4, 5, 6}), weights(20, std::vector<double>(6, 1.0 / 6));
    const ScoreTable t = ScoreTable::build(scores, weights);
    EXPECT_TRUE(t.on_lattice());
    EXPECT_EQ(t.lattice_step(), 1.0);
    EXPECT_EQ(t.lattice_points(), 101u);
    const tarvolo::ScoreDistribution d = tarvolo::distribution(t, merge_options(tarvolo::Tail::upper));
    ASSERT_EQ(d.scores.size(), 101u);
    // Counts of each sum, exactly.
    const std::vector<uint64_t> count = twenty_dice_counts();
    const Exact face = Exact::product(20, std::vector<double>(20, 1.0 / 6));
    Exact upper70(20);
    for (int s = 20; s <= 120; ++s) {
        const uint64_t c = count[static_cast<std::size_t>(s)];
        const Exact w = face.times(static_cast<uint32_t>(c >> 32)).times(65536).times(65536) +
                        face.times(static_cast<uint32_t>(c));
        EXPECT_EQ(d.scores[static_cast<std::size_t>(s - 20)], s);
        EXPECT_TRUE(within(d.weights[static_cast<std::size_t>(s - 20)], w, 20, 121)) << s;
        if (s >= 70)
            upper70 = upper70 + w;
    }
    const double p = tarvolo::prodsum(t, 70.0, merge_options(tarvolo::Tail::upper));
    EXPECT_TRUE(within(p, upper70, 20, 120 + 51 + 1));
    EXPECT_NEAR(p, 0.526, 1e-3);
}

// A Poisson-binomial's pmf (and a binomial's, every p the same) with
// p_i = a_i 2^-20, exactly: 2^(20 n) pmf_k are integers, convolved with
// a_i and 2^20 - a_i.
TEST(ScoreTable, PoissonBinomialWithinItsBoundOfTheExactPmf)
{
    std::mt19937_64 rng(29);
    struct Case {
        int n;
        bool binomial;  // every p the same, 12345 2^-20
    } cases[] = {{1, false}, {7, false}, {60, false}, {150, false}, {100, true}};
    for (const auto [n, binomial] : cases) {
        std::vector<uint32_t> a(static_cast<std::size_t>(n));
        Levels scores(static_cast<std::size_t>(n), {0, 1}), weights;
        for (int i = 0; i < n; ++i) {
            // Every kind of trial: nearly certain, nearly impossible, even, one binomial run of equal p.
            const uint32_t pick = binomial ? 3u : static_cast<uint32_t>(rng() % 5);
            a[static_cast<std::size_t>(i)] = pick == 0 ? 1u : pick == 1 ? (1u << 20) - 1 : pick == 2 ? 1u << 19 : pick == 3 ? 12345u
                                                                                                  : 1 + static_cast<uint32_t>(rng() % ((1u << 20) - 1));
            const double p = std::ldexp(a[static_cast<std::size_t>(i)], -20);
            weights.push_back({1 - p, p});
        }
        const int factors = n + 1;
        std::vector<Exact> pmf(1, Exact::of(factors, 1.0));
        for (int i = 0; i < n; ++i) {
            std::vector<Exact> next(pmf.size() + 1, Exact(factors));
            for (std::size_t k = 0; k < pmf.size(); ++k) {
                next[k] = next[k] + pmf[k].times((1u << 20) - a[static_cast<std::size_t>(i)]);
                next[k + 1] = next[k + 1] + pmf[k].times(a[static_cast<std::size_t>(i)]);
            }
            pmf = next;
        }
        const ScoreTable t = ScoreTable::build(scores, weights);
        ASSERT_TRUE(t.on_lattice());
        const tarvolo::ScoreDistribution d = tarvolo::distribution(t, merge_options(tarvolo::Tail::upper));
        std::vector<double> ks;
        for (int k = 0; k <= n; ++k)
            ks.push_back(k);
        const std::vector<double> tails = tarvolo::prodsum(t, ks, merge_options(tarvolo::Tail::upper));
        // A threshold alone prunes the states below what it can take, and
        // the lower tail those above: the same bits as beside every other.
        const std::vector<double> lower = tarvolo::prodsum(t, ks, merge_options(tarvolo::Tail::lower));
        for (int k = 0; k <= n; k += std::max(1, n / 7)) {
            EXPECT_TRUE(same_bits({tarvolo::prodsum(t, ks[static_cast<std::size_t>(k)], merge_options(tarvolo::Tail::upper))},
                                  {tails[static_cast<std::size_t>(k)]}));
            EXPECT_TRUE(same_bits({tarvolo::prodsum(t, ks[static_cast<std::size_t>(k)], merge_options(tarvolo::Tail::lower))},
                                  {lower[static_cast<std::size_t>(k)]}));
        }
        ASSERT_EQ(d.scores.size(), static_cast<std::size_t>(n) + 1);
        Exact tail(factors);
        for (int k = n; k >= 0; --k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            tail = tail + pmf[kk];
            // Both sides times 2^(20 n).
            Exact got = Exact::of(factors, d.weights[kk]), got_tail = Exact::of(factors, tails[kk]);
            for (int i = 0; i < n; ++i) {
                got = got.times(1u << 20);
                got_tail = got_tail.times(1u << 20);
            }
            const auto bounded = [&](const Exact &r, const Exact &exact, double K) {
                return (r - exact).at_most_times_two_to(exact.times(static_cast<uint32_t>(K)), 53);
            };
            EXPECT_TRUE(bounded(got, pmf[kk], 2 * n + 1)) << n << " trials, k = " << k;
            EXPECT_TRUE(bounded(got_tail, tail, 2 * n + (n - k + 1) + 1)) << n << " trials, k >= " << k;
        }
    }
}

// A Poisson-binomial of 10^4 trials of success probabilities uniform in
// [0, 1): every point of its pmf, from about 1 down to about 2^-14500,
// within 1e-12 of the pmf convolved in x87's extended precision (64 bits,
// exponents to 2^-16382: each point within (2n + 1) 2^-64, about 1.1e-15,
// of the exact pmf).  Merge's own bound is (2n + 1) 2^-53, some 2.2e-12;
// its errors, of both signs, come to about 1e-14.  The states are read as
// Scaled numbers, before any rounding to a double; the logarithms that
// distribution() gives are within 1e-12 of the reference's as well,
// relatively.
TEST(ScoreTable, PoissonBinomialOfTenThousandTrialsWithinOneInATrillion)
{
    using Wide = long double;
    if (std::numeric_limits<Wide>::digits < 64 || std::numeric_limits<Wide>::min_exponent > -16000)
        GTEST_SKIP() << "long double is not x87's extended precision here";
    const std::size_t n = 10000;
    std::mt19937_64 rng(41);
    Levels scores(n, {0, 1}), weights;
    std::vector<Wide> pmf(1, 1), next;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(rng() >> 11) * 0x1p-53, q = 1 - p;
        weights.push_back({q, p});
        next.assign(pmf.size() + 1, 0);
        for (std::size_t k = 0; k < pmf.size(); ++k) {
            next[k] += pmf[k] * q;
            next[k + 1] += pmf[k] * p;
        }
        std::swap(pmf, next);
    }
    const ScoreTable t = ScoreTable::build(scores, weights);
    tarvolo::Options o = merge_options(tarvolo::Tail::upper);
    tarvolo::detail::Jobs jobs(o, n + 1);
    const tarvolo::detail::ScoreStates states =
        tarvolo::detail::dense_states(tarvolo::detail::ScoreFrameAccess::frame(t), {}, o, jobs);
    jobs.finish();
    ASSERT_EQ(states.size(), n + 1);
    ASSERT_EQ(states.base, 0u);
    const tarvolo::ScoreDistribution d = tarvolo::distribution(t, o, {0, true});
    ASSERT_EQ(d.weights.size(), n + 1);
    Wide worst = 0;
    for (std::size_t k = 0; k <= n; ++k) {
        ASSERT_GT(pmf[k], std::numeric_limits<Wide>::min()) << k;
        const tarvolo::detail::Scaled &w = states.weights[k];
        const Wide got = std::ldexp(static_cast<Wide>(w.m), static_cast<int>(w.e));
        const Wide error = std::fabs(got - pmf[k]) / pmf[k];
        worst = std::max(worst, error);
        EXPECT_LE(error, 1e-12L) << "k = " << k;
        const double log_pmf = static_cast<double>(std::log(pmf[k]));
        EXPECT_LE(std::fabs(d.weights[k] - log_pmf), 1e-12 * std::max(1.0, std::fabs(log_pmf))) << "k = " << k;
    }
    EXPECT_LT(static_cast<double>(pmf[0]), 1e-300);  // far below binary64's range at both ends
    EXPECT_LT(static_cast<double>(pmf[n]), 1e-300);
    std::printf("worst relative error of 10^4 trials' pmf: %.3g\n", static_cast<double>(worst));
}

TEST(ScoreTable, BinomialFarBelowBinary64InLogarithms)
{
    // P(K = 10^4) of 10^4 trials at p = 0.01 is 0.01^(10^4), about
    // 1e-20000; P(K = 0) is 0.99^(10^4), one combination each.
    const std::size_t n = 10000;
    const double p = 0.01;
    const ScoreTable t = ScoreTable::build(Levels(n, {0, 1}), Levels(n, {1 - p, p}));
    tarvolo::Options o = merge_options(tarvolo::Tail::upper);
    o.threads = 2;
    const std::vector<double> logs = tarvolo::prodsum(t, {10000.0, 0.0, 1.0}, o, {0, true});
    const double bound = 2.0 * n * 0x1p-53;  // the weights' relative bound, in logarithms
    const double all = 10000 * std::log(p);
    EXPECT_NEAR(logs[0], all, bound + 4 * std::fabs(all) * 0x1p-53);
    EXPECT_LT(logs[0], -46000);
    EXPECT_EQ(logs[1], 0.0 + logs[1]);
    EXPECT_NEAR(logs[1], 0.0, 3 * n * 0x1p-53);
    // P(K >= 1) = 1 - 0.99^n, and the pmf by lgamma to its own accuracy.
    EXPECT_NEAR(logs[2], std::log1p(-std::pow(1 - p, 10000.0)), (3.0 * n + 1) * 0x1p-53);
    const tarvolo::ScoreDistribution d = tarvolo::distribution(t, o, {0, true});
    ASSERT_EQ(d.weights.size(), n + 1);
    for (std::size_t k : {0u, 1u, 100u, 5000u, 9999u, 10000u}) {
        const double kk = static_cast<double>(k), N = static_cast<double>(n);
        const double expected = std::lgamma(N + 1) - std::lgamma(kk + 1) - std::lgamma(N - kk + 1) + kk * std::log(p) +
                                (N - kk) * std::log1p(-p);
        EXPECT_NEAR(d.weights[k], expected, 1e-9 * std::max(1.0, std::fabs(expected))) << k;
    }
    EXPECT_EQ(d.weights[n], logs[0]);
}

// Dense levels' vector runs, in every width the processor has, against
// one child at a time: the same bits and the same extremes, on runs of
// every length about the vectors' steps, items of one to seven steps,
// and parents of zeros, of the band's ends and of the frames' range.
TEST(ScoreTable, DenseRunsOfEveryVectorWidthGiveTheSameBits)
{
    using tarvolo::detail::DenseVectors;
    std::vector<DenseVectors> widths = {DenseVectors::sse2};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx"))
        widths.push_back(DenseVectors::avx);
    if (__builtin_cpu_supports("avx512f"))
        widths.push_back(DenseVectors::avx512f);
    std::mt19937_64 rng(17);
    const double kinds[] = {0.0, 1.0, 0x1p-1017, 0x1.fffffffffffffp1020, 0x1p-256, 0x1.8p255, 1.0 / 3};
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t items = 1 + rng() % 7, n = rng() % 80;
        std::vector<uint64_t> steps(items);
        for (uint64_t &s : steps)
            s = rng() % 9;
        std::sort(steps.begin(), steps.end());
        std::vector<double> w(items), parents(n + steps.back());
        for (double &x : w)
            x = std::ldexp(1 + static_cast<double>(rng() >> 12) * 0x1p-52, -static_cast<int>(rng() % 8));
        for (double &x : parents) {
            const unsigned pick = static_cast<unsigned>(rng() % 10);
            x = pick < 7 ? kinds[pick] : std::ldexp(1 + static_cast<double>(rng() >> 12) * 0x1p-52, static_cast<int>(rng() % 600) - 300);
        }
        // at - steps[i] points into the parents for every item.
        const double *at = parents.data() + steps.back();
        std::vector<double> one(n), wide(n);
        const auto expected = tarvolo::detail::dense_run(DenseVectors::scalar, one.data(), n, at, steps.data(), w.data(), items);
        for (DenseVectors v : widths) {
            const auto got = tarvolo::detail::dense_run(v, wide.data(), n, at, steps.data(), w.data(), items);
            EXPECT_TRUE(same_bits(wide, one)) << "width " << static_cast<int>(v) << ", trial " << trial;
            EXPECT_EQ(got.most, expected.most);
            EXPECT_EQ(got.least, expected.least);
        }
    }
}

TEST(ScoreTable, SameBitsOnEveryThreadCount)
{
    // Dense levels of many points, cut into pieces for the threads: with
    // weights in frames far apart, and with weights of one frame whose
    // pmf crosses many frames, whose children are formed segment by
    // segment.
    std::mt19937_64 rng(7);
    Levels apart_scores, apart_weights, near_scores, near_weights;
    for (int l = 0; l < 30; ++l) {
        apart_scores.push_back({0, 1000, static_cast<double>(rng() % 2000), 3});
        apart_weights.push_back({1e-300, 1e300, 0.5, static_cast<double>(rng() % 100) / 7});
    }
    for (int l = 0; l < 300; ++l) {
        near_scores.push_back({0, 3, 1000});
        near_weights.push_back({std::ldexp(1 + static_cast<double>(rng() % 1000), -10), 0.25, 0x1p-40});
    }
    // Levels of steps 0, 1 and 2, cut into phases of many levels, each
    // piece formed with the children of the phase's levels that it reads
    // (scores/tuning.h), the pmf across many frames.
    Levels narrow_scores(12000, {0, 1, 2}), narrow_weights;
    for (std::size_t l = 0; l < narrow_scores.size(); ++l)
        narrow_weights.push_back({static_cast<double>(1 + rng() % 1000) / 1024, 0.25, 1e-3});
    // Few sums far apart on a wide lattice, most of its points 0: against
    // the same table merged as sparse sums, which cuts nothing.
    Levels wide_scores, wide_weights;
    for (int l = 0; l < 36; ++l) {
        wide_scores.push_back({0, 1, 5000});
        wide_weights.push_back({0.5, static_cast<double>(1 + rng() % 1000) / 1024, 0x1p-30});
    }
    struct Case {
        const Levels &scores, &weights;
        std::size_t work_a_point;  // scores/tuning.h: 16 where the weights lie in several frames
    } cases[] = {{apart_scores, apart_weights, 16},
                 {near_scores, near_weights, 1},
                 {narrow_scores, narrow_weights, 1},
                 {wide_scores, wide_weights, 1}};
    for (const Case &c : cases) {
        const ScoreTable t = ScoreTable::build(c.scores, c.weights);
        ASSERT_TRUE(t.on_lattice());
        // The last levels cut into pieces for the threads.
        ASSERT_GT(t.lattice_points() * c.scores[0].size() * c.work_a_point,
                  tarvolo::detail::score_tuning::work_for_threads);
        std::vector<double> thresholds;
        for (int i = 0; i < 100; ++i)
            thresholds.push_back(static_cast<double>(rng() % t.lattice_points()));
        tarvolo::Options o = merge_options(tarvolo::Tail::lower);
        const std::vector<double> one = tarvolo::prodsum(t, thresholds, o, {0, true});
        const tarvolo::ScoreDistribution d1 = tarvolo::distribution(t, o, {0, true});
        if (&c.scores == &wide_scores) {
            const ScoreTable sparse = tarvolo::detail::ScoreFrameAccess::sparse(t);
            EXPECT_TRUE(same_bits(tarvolo::distribution(sparse, o, {0, true}).weights, d1.weights));
            EXPECT_TRUE(same_bits(tarvolo::prodsum(sparse, thresholds, o, {0, true}), one));
        } else {
            EXPECT_LT(*std::min_element(d1.weights.begin(), d1.weights.end()), -2000.0);  // across frames
        }
        for (unsigned threads : {2u, 3u, 8u}) {
            o.threads = threads;
            EXPECT_TRUE(same_bits(tarvolo::prodsum(t, thresholds, o, {0, true}), one)) << threads;
            EXPECT_TRUE(same_bits(tarvolo::distribution(t, o, {0, true}).weights, d1.weights)) << threads;
        }
    }
}

TEST(ScoreTable, LevelsOfNoWeightAndOneSum)
{
    const tarvolo::Options upper = merge_options(tarvolo::Tail::upper);
    // A level whose weights are all 0: no combination of positive weight.
    const ScoreTable none = ScoreTable::build(Levels{{1, 2}, {3}}, Levels{{1, 1}, {-0.0}});
    EXPECT_TRUE(tarvolo::distribution(none, upper).scores.empty());
    EXPECT_EQ(tarvolo::prodsum(none, -inf, upper), 0.0);
    EXPECT_EQ(tarvolo::prodsum(none, -inf, upper, {0, true}), -inf);
    // Every combination one sum: a lattice of one point.
    const ScoreTable one = ScoreTable::build(Levels{{-0.0, 0.0}, {5}}, Levels{{0.5, 0.25}, {2}});
    EXPECT_EQ(one.lattice_step(), 0.0);
    const tarvolo::ScoreDistribution d = tarvolo::distribution(one, upper);
    ASSERT_EQ(d.scores.size(), 1u);
    EXPECT_EQ(d.scores[0], 5.0);
    EXPECT_EQ(d.weights[0], 1.5);
    // Sums beyond binary64's range: the nearest double is infinite.
    const ScoreTable big = ScoreTable::build(Levels{{DBL_MAX}, {DBL_MAX}}, Levels{{1}, {1}});
    EXPECT_EQ(tarvolo::distribution(big, upper).scores[0], inf);
    EXPECT_EQ(tarvolo::prodsum(big, DBL_MAX, upper), 1.0);
    EXPECT_EQ(tarvolo::prodsum(big, inf, upper), 0.0);
}

}

namespace {

TEST(ScoreTable, WarnsOfSumsThatDoublesDoNotHold)
{
    struct Case {
        double weight;
        double sum;  // the whole sum, (2 weight)^3, as a double
        const char *fragment;
    } cases[] = {
        {1e300, inf, "beyond binary64's largest double"},
        {1e-200, 0.0, "below binary64's normal range"},
        {1e-104, 8e-312, "below binary64's normal range"},  // a subnormal, with fewer bits
        {0.5, 1.0, nullptr},
    };
    for (const Case &c : cases) {
        const ScoreTable t = ScoreTable::build(Levels(3, {0, 1}), Levels(3, {c.weight, c.weight}));
        for (bool log : {false, true}) {
            std::vector<tarvolo::Warning> warnings;
            tarvolo::Options o = merge_options(tarvolo::Tail::upper);
            o.warning = [&warnings](const tarvolo::Warning &w) { warnings.push_back(w); };
            const double p = tarvolo::prodsum(t, 0.0, o, {0, log});
            tarvolo::distribution(t, o, {0, log});
            if (log || !c.fragment) {
                EXPECT_TRUE(warnings.empty()) << c.weight;
                if (!log) {
                    EXPECT_EQ(p, c.sum);
                }
                EXPECT_NEAR(log ? p : std::log(p), 3 * std::log(2 * c.weight), 1e-12);
                continue;
            }
            ASSERT_EQ(warnings.size(), 2u) << c.weight;  // the sum's, and the distribution's
            for (const tarvolo::Warning &w : warnings) {
                EXPECT_EQ(w.kind, tarvolo::Warning::Kind::precision);
                EXPECT_NE(w.message.find(c.fragment), std::string::npos) << w.message;
                EXPECT_NE(w.message.find("ScoreOptions::log"), std::string::npos) << w.message;
            }
            if (std::isinf(c.sum)) {
                EXPECT_EQ(p, c.sum);
            } else {
                EXPECT_NEAR(p, c.sum, 1e-323);
            }
        }
    }
}

}

namespace {

// Scores off any lattice: n levels of two random scores, weights 1/2.
ScoreTable coin_flips_of_random_scores(std::size_t n, unsigned seed)
{
    Generator g(seed);
    Levels scores, weights(n, {0.5, 0.5});
    for (std::size_t l = 0; l < n; ++l)
        scores.push_back({g.uniform(), g.uniform()});
    return ScoreTable::build(scores, weights);
}

TEST(ScoreTable, MeetInTheMiddleAndTheAutomaticChoice)
{
    for (tarvolo::Tail tail : {tarvolo::Tail::upper, tarvolo::Tail::lower}) {
        // 2^18 combinations, nearly all sums distinct: merge within its
        // budget, and meet within its bound of merge's sums.
        const ScoreTable t = coin_flips_of_random_scores(18, 3);
        ASSERT_FALSE(t.on_lattice());
        tarvolo::Options o = merge_options(tail);
        o.method = tarvolo::Method::automatic;
        const std::vector<double> thresholds = {-inf, 2.0, 8.7, 9.0, 9.3, 16.0, inf};
        EXPECT_EQ(tarvolo::chosen_method(t, thresholds, o), tarvolo::Method::merge);
        const std::vector<double> merged = tarvolo::prodsum(t, thresholds, merge_options(tail));
        EXPECT_TRUE(same_bits(tarvolo::prodsum(t, thresholds, o), merged));
        o.method = tarvolo::Method::meet;
        const std::vector<double> met = tarvolo::prodsum(t, thresholds, o);
        const double bound = (2.0 * 18 + 2 * 512 + 2) * 0x1p-53;  // each part 2^9 states, merge's within 37 u
        for (std::size_t i = 0; i < thresholds.size(); ++i)
            EXPECT_NEAR(met[i], merged[i], 2 * bound * merged[i] + 1e-300) << thresholds[i];
        EXPECT_EQ(met[tail == tarvolo::Tail::upper ? 0 : 6], 1.0);
        // The same bits on every thread count.
        o.threads = 4;
        EXPECT_TRUE(same_bits(tarvolo::prodsum(t, thresholds, o), met));
    }
    // 2^24 combinations: merge would pass its budget of states where no
    // threshold prunes them (-inf), and the automatic choice is meet;
    // beside a threshold of 12 alone, which prunes half of them, merge.
    const ScoreTable big = coin_flips_of_random_scores(24, 5);
    tarvolo::Options o = merge_options(tarvolo::Tail::upper);
    o.method = tarvolo::Method::automatic;
    EXPECT_EQ(tarvolo::chosen_method(big, {-inf, 12.0}, o), tarvolo::Method::meet);
    EXPECT_EQ(tarvolo::chosen_method(big, {12.0}, o), tarvolo::Method::merge);
    const std::vector<double> p = tarvolo::prodsum(big, {-inf, 12.0}, o);
    EXPECT_NEAR(p[0], 1.0, 1e-12);
    tarvolo::Options meet = o;
    meet.method = tarvolo::Method::meet;
    EXPECT_TRUE(same_bits(p, tarvolo::prodsum(big, {-inf, 12.0}, meet)));
    EXPECT_NEAR(tarvolo::prodsum(big, 12.0, o), p[1], 1e-12);
}

}

namespace {

// FNV-1a over the doubles' bits, for recorded results.
uint64_t digest(const std::vector<double> &xs)
{
    uint64_t h = 14695981039346656037u;
    for (double x : xs) {
        uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        for (int i = 0; i < 8; ++i) {
            h ^= (bits >> (8 * i)) & 0xFF;
            h *= 1099511628211u;
        }
    }
    return h;
}

void append(std::vector<double> &to, const std::vector<double> &from) { to.insert(to.end(), from.begin(), from.end()); }

// Results recorded on Linux: the same bits on every machine, build and
// thread count (Windows under Wine included).  A change that moves one on
// purpose records it anew, from the message, and says why.
TEST(ScoreTable, RecordedBits)
{
    std::vector<std::pair<const char *, std::vector<double>>> results;
    {
        Generator g(29);
        Levels scores(2000, {0, 1}), weights;
        for (int i = 0; i < 2000; ++i) {
            const double p = g.uniform();
            weights.push_back({1 - p, p});
        }
        const ScoreTable t = ScoreTable::build(scores, weights);
        tarvolo::Options o = merge_options(tarvolo::Tail::upper);
        std::vector<double> r = tarvolo::distribution(t, o).weights;
        append(r, tarvolo::distribution(t, o, {0, true}).weights);
        append(r, tarvolo::prodsum(t, {0.0, 700.0, 1000.0, 1300.0, 2000.0}, o, {0, true}));
        results.push_back({"Poisson-binomial of 2000 trials", r});
    }
    {
        const ScoreTable t = ScoreTable::build(Levels(20, {1, 2, 3, 4, 5, 6}), Levels(20, std::vector<double>(6, 1.0 / 6)));
        results.push_back({"20 dice", tarvolo::distribution(t, merge_options(tarvolo::Tail::upper)).weights});
    }
    {
        const ScoreTable t = coin_flips_of_random_scores(18, 3);
        std::vector<double> r;
        for (tarvolo::Method m : {tarvolo::Method::merge, tarvolo::Method::meet})
            for (tarvolo::Tail tail : {tarvolo::Tail::upper, tarvolo::Tail::lower}) {
                tarvolo::Options o = merge_options(tail);
                o.method = m;
                append(r, tarvolo::prodsum(t, {2.0, 8.7, 9.0, 9.3, 16.0}, o, {1e-3, false}));
            }
        results.push_back({"18 coins of random scores, merge and meet", r});
    }
    {
        Generator g(1);
        std::vector<double> r;
        for (int n = 0; n < 60; ++n) {
            Levels scores, weights;
            g.table(scores, weights);
            const ScoreTable t = ScoreTable::build(scores, weights);
            const tarvolo::ScoreDistribution d = tarvolo::distribution(t, merge_options(tarvolo::Tail::upper));
            append(r, d.weights);
            append(r, d.parts);
            for (bool log : {false, true})
                append(r, tarvolo::prodsum(t, thresholds_of(d), merge_options(tarvolo::Tail::lower), {0.5, log}));
        }
        results.push_back({"60 hostile tables", r});
    }
    const uint64_t recorded[] = {0x1e960c16d7cffffbu, 0x89bc835d6da1d018u, 0x4a0b05e5d965b24du, 0xcb4fb2f030433eeeu};
    for (std::size_t i = 0; i < results.size(); ++i) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(digest(results[i].second)));
        EXPECT_EQ(digest(results[i].second), recorded[i]) << results[i].first << ": now " << hex;
    }
}

}

namespace {

TEST(ScoreTable, ReportsProgressAndStopsWhenCancelled)
{
    using Clock = std::chrono::steady_clock;
    // A Poisson-binomial of 2 10^5 trials: some 20 s of one core.
    Generator g(11);
    Levels scores(200000, {0, 1}), weights;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const double p = g.uniform();
        weights.push_back({1 - p, p});
    }
    const ScoreTable t = ScoreTable::build(scores, weights);
    // A thread made and joined first, so that threads a runtime starts with
    // the first thread of a process (ThreadSanitizer's) are counted before.
    std::thread([] {}).join();
    const std::size_t before = settled_threads();
    for (unsigned threads : {1u, 4u}) {
        tarvolo::Options o = merge_options(tarvolo::Tail::upper);
        o.threads = threads;
        o.progress_interval_ms = 10;
        const auto start = Clock::now();
        std::size_t reports = 0;
        o.progress = [&](std::size_t done, std::size_t total) {
            EXPECT_LT(done, total);
            ++reports;
            return Clock::now() - start < std::chrono::milliseconds(300);
        };
        EXPECT_THROW(tarvolo::prodsum(t, 100000.0, o), tarvolo::cancelled);
        EXPECT_THROW(tarvolo::distribution(t, o), tarvolo::cancelled);
        EXPECT_GT(reports, 1u);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << threads << " threads";
        EXPECT_LE(threads_left_over(before), before);
    }
    // A sum that ends reports its last units once, done == total.
    const ScoreTable dice = ScoreTable::build(Levels(20, {1, 2, 3, 4, 5, 6}), Levels(20, std::vector<double>(6, 1.0 / 6)));
    tarvolo::Options o = merge_options(tarvolo::Tail::upper);
    std::size_t last_done = 0, last_total = 1;
    o.progress = [&](std::size_t done, std::size_t total) {
        last_done = done;
        last_total = total;
        return true;
    };
    for (tarvolo::Method m : {tarvolo::Method::merge, tarvolo::Method::meet}) {
        o.method = m;
        tarvolo::prodsum(dice, 70.0, o);
        EXPECT_EQ(last_done, last_total);
        EXPECT_EQ(last_total, 21u);
    }
}

}
