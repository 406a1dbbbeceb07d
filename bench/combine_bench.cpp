// Speed of combining a thousand sign tests by each of the five combinations, to a relative 1e-3, on 15 threads.
//
// Each test is a sign test: a Binomial(m, 1/2) count with m uniform in
// 5..10, its attainable p-values the upper tails P(X >= k) and their null
// probabilities; the observed counts are drawn from Binomial(m, 0.53), at
// least 1 (a p-value of 1 makes Pearson's statistic -inf, which every
// combination reaches).  No exact method sums a thousand such tests in
// time, so that all but Tippett's closed form are bracketed by certified
// bounds within rtol (their warnings are counted, not shown).  Each figure
// is the best of `runs` runs, with the worst beside it for the spread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <tarvolo/tarvolo.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct SignTests {
    std::vector<double> observed;
    std::vector<tarvolo::PvalueLevel> nulls;
};

SignTests sign_tests(int count, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> trials(5, 10);
    SignTests s;
    for (int l = 0; l < count; ++l) {
        const int m = trials(rng);
        std::vector<double> pmf(static_cast<std::size_t>(m) + 1);
        double choose = 1;
        for (int k = 0; k <= m; ++k) {
            pmf[static_cast<std::size_t>(k)] = std::ldexp(choose, -m);  // exact: a count over 2^m
            choose = choose * (m - k) / (k + 1);
        }
        s.nulls.push_back(tarvolo::pvalue_level({pmf.data(), pmf.size()}, tarvolo::Alternative::greater));
        const int k = std::max(1, std::binomial_distribution<int>(m, 0.53)(rng));
        // The upper tail from k: the nulls' p-values are ascending, the
        // tail from k the (m - k)-th of them.
        s.observed.push_back(s.nulls.back().pvalues[static_cast<std::size_t>(m - k)]);
    }
    return s;
}

}

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const SignTests s = sign_tests(1000, 11);
    const struct {
        tarvolo::Combination method;
        const char *name;
    } methods[] = {{tarvolo::Combination::fisher, "fisher"},
                   {tarvolo::Combination::pearson, "pearson"},
                   {tarvolo::Combination::tippett, "tippett"},
                   {tarvolo::Combination::stouffer, "stouffer"},
                   {tarvolo::Combination::mudholkar_george, "mudholkar_george"}};
    std::printf("1000 sign tests (m in 5..10), rtol 1e-3, 15 threads, best and worst of %d runs\n", runs);
    std::printf("%-17s %9s %9s  %-11s %-23s %-23s %s\n", "method", "best s", "worst s", "summed by", "lower", "upper",
                "warnings");
    for (const auto &m : methods) {
        tarvolo::CombineOptions combine;
        combine.method = m.method;
        combine.rtol = 1e-3;
        double best = 1e300, worst = 0;
        tarvolo::CombinedPvalue c{};
        std::size_t warned = 0;
        for (int r = 0; r < runs; ++r) {
            std::size_t warnings = 0;
            tarvolo::Options options;
            options.threads = 15;
            options.warning = [&warnings](const tarvolo::Warning &) { ++warnings; };
            const auto start = Clock::now();
            c = tarvolo::combine_pvalues(s.observed, s.nulls, options, combine);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            best = std::min(best, seconds);
            worst = std::max(worst, seconds);
            warned = warnings;
        }
        std::printf("%-17s %9.3f %9.3f  %-11s %-23.17g %-23.17g %zu\n", m.name, best, worst, c.method.c_str(), c.lower,
                    c.upper, warned);
    }
    return 0;
}
