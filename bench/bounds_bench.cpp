// Speed of certified bounds on Fisher's combination of many sign tests, against a plain Monte Carlo estimate given the same time, on every core.
//
// Each level is a sign test: a Binomial(m, 1/2) count with m uniform in
// 5..10, its values the attainable upper-tail p-values P(X >= k), its
// weights their null probabilities.  The sums are lower tails of the
// product of p-values, compared exactly, at products whose tails are about
// 1e-3, 1e-20 and 1e-300.  Each figure is the best of several runs, with
// the spread of the runs.
#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "bounds/bounds.h"
#include "bounds/kernel.h"
#include "layer/front.h"
#include "layer/exact_product.h"

namespace {

using Clock = std::chrono::steady_clock;
using Levels = std::vector<std::vector<double>>;

struct SignTests {
    Levels values, weights;
    tarvolo::LevelTable table;
};

SignTests sign_tests(int count, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> trials(5, 10);
    Levels values, weights;
    for (int l = 0; l < count; ++l) {
        const int m = trials(rng);
        std::vector<double> choose(static_cast<std::size_t>(m) + 1, 1);
        for (int k = 1; k <= m; ++k)
            choose[static_cast<std::size_t>(k)] = choose[static_cast<std::size_t>(k) - 1] * (m - k + 1) / k;
        std::vector<double> v, w;
        for (int k = 0; k <= m; ++k) {
            double tail = 0;
            for (int j = k; j <= m; ++j)
                tail += choose[static_cast<std::size_t>(j)];
            v.push_back(std::ldexp(tail, -m));  // exact: a count over 2^m
            w.push_back(std::ldexp(choose[static_cast<std::size_t>(k)], -m));
        }
        values.push_back(v);
        weights.push_back(w);
    }
    return {values, weights, tarvolo::LevelTable::build(values, weights)};
}

tarvolo::Options lower_exact()
{
    tarvolo::Options o;
    o.tail = tarvolo::Tail::lower;
    o.comparison = tarvolo::Comparison::exact;
    return o;
}

using tarvolo::detail::ExactProduct;
using tarvolo::detail::Threshold;

// 2^x as an exact product of doubles, for products of p-values below
// binary64's range: a combined p-value's observed product.
Threshold two_to(double x)
{
    ExactProduct p;
    double left = x;
    while (left < -1000) {
        p.times(0x1p-1000);
        left += 1000;
    }
    p.times(std::exp2(left));
    return {p.nearest(), std::make_shared<const ExactProduct>(p)};
}

// The product whose lower tail is about `tail`, as log2: bisection with
// coarse bounds.
double threshold_for(const tarvolo::LevelTable &t, double tail)
{
    double lo = -20000, hi = 0;
    for (int i = 0; i < 40 && hi - lo > 0.05; ++i) {
        const double mid = (lo + hi) / 2;
        const tarvolo::Bounds b = tarvolo::detail::certified_bounds(t, {two_to(mid)}, 0.05, lower_exact());
        const double s = std::sqrt(b.lower[0]) * std::sqrt(b.upper[0]);
        (s < tail ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

struct Timed {
    tarvolo::Bounds bounds;
    double best, worst;
};

Timed timed(const tarvolo::LevelTable &t, const std::vector<Threshold> &thresholds, double rtol, int runs)
{
    Timed out{{}, 1e300, 0};
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        out.bounds = tarvolo::detail::certified_bounds(t, thresholds, rtol, lower_exact());
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        out.best = std::min(out.best, s);
        out.worst = std::max(out.worst, s);
    }
    return out;
}

// Plain Monte Carlo on every core for `seconds`: the share of sampled
// combinations whose product is at most t, and its 95 % interval's width.
void monte_carlo(const SignTests &s, double log2_t, double seconds, double &estimate, double &width, double &samples)
{
    const unsigned threads = tarvolo::thread_count(0);
    std::vector<double> hits(threads, 0), drawn(threads, 0);
    std::vector<std::thread> pool;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (unsigned w = 0; w < threads; ++w) {
        pool.emplace_back([&, w] {
            std::mt19937_64 rng(77 + w);
            std::uniform_real_distribution<double> u(0, 1);
            std::vector<std::vector<double>> cdf, logs;
            for (std::size_t l = 0; l < s.values.size(); ++l) {
                std::vector<double> c, g;
                double acc = 0;
                for (std::size_t i = 0; i < s.values[l].size(); ++i) {
                    acc += s.weights[l][i];
                    c.push_back(acc);
                    g.push_back(std::log2(s.values[l][i]));
                }
                cdf.push_back(c);
                logs.push_back(g);
            }
            double h = 0, n = 0;
            while (Clock::now() < until) {
                for (int b = 0; b < 256; ++b) {
                    double sum = 0;
                    for (std::size_t l = 0; l < cdf.size(); ++l) {
                        const double x = u(rng) * cdf[l].back();
                        std::size_t i = 0;
                        while (i + 1 < cdf[l].size() && cdf[l][i] < x)
                            ++i;
                        sum += logs[l][i];
                    }
                    h += sum <= log2_t;
                    n += 1;
                }
            }
            hits[w] = h;
            drawn[w] = n;
        });
    }
    for (auto &th : pool)
        th.join();
    double h = 0, n = 0;
    for (unsigned w = 0; w < threads; ++w) {
        h += hits[w];
        n += drawn[w];
    }
    estimate = h / n;
    width = 2 * 1.96 * std::sqrt(estimate * (1 - estimate) / n);
    samples = n;
}

// The core's clock, from a chain of dependent integer additions (one a
// cycle on every x86-64): a virtual machine shows no cycle counter.
double clock_hz()
{
    double best = 0;
    for (int r = 0; r < 3; ++r) {
        unsigned long x = 0;
        const long n = 100000000;
        const auto start = Clock::now();
        for (long i = 0; i < n; ++i)
            __asm__ volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
        best = std::max(best, 4.0 * n / std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// The convolution's pace on one thread, its data in the core's cache: a
// chunk of 16,384 bins from m shifted copies of the old ones, scaled and
// summed, best of several runs, in cycles per bin-term (a bin times an
// item).
void kernel_pace(double hz)
{
    using namespace tarvolo::detail::bounds;
    const std::size_t len = 16384, spread = 2048;
    std::mt19937_64 rng(3);
    std::vector<double> old(len + spread), out(len);
    for (double &x : old)
        x = std::uniform_real_distribution<double>(0, 1)(rng);
    const Vectors widest = widest_available();
    for (std::size_t m : {6u, 9u, 11u}) {
        std::vector<const double *> src;
        std::vector<double> w;
        for (std::size_t i = 0; i < m; ++i) {
            src.push_back(old.data() + rng() % spread);
            w.push_back(0.05);
        }
        std::printf("convolution, %zu items:", m);
        for (Vectors vectors : {Vectors::sse2, Vectors::avx, Vectors::avx512}) {
            if (vectors > widest)
                continue;
            double best = 1e300, sink = 0;
            for (int r = 0; r < 5; ++r) {
                const int reps = 2000;
                const auto start = Clock::now();
                for (int q = 0; q < reps; ++q)
                    sink += convolve_scale_and_sum(out.data(), len, src.data(), w.data(), m, 1.0, vectors).most;
                best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() /
                                          (static_cast<double>(reps) * len * m));
            }
            const char *name = vectors == Vectors::avx512 ? "AVX-512" : vectors == Vectors::avx ? "AVX" : "SSE2";
            std::printf("  %s %.3f cycles (%.4f ns) a bin-term%s", name, best * hz, best * 1e9,
                        sink > 0 ? "" : "?");
        }
        std::printf("\n");
    }
}

void report(const char *name, const Timed &r, std::size_t j = 0)
{
    const double lo = r.bounds.lower[j], hi = r.bounds.upper[j];
    std::printf("%-44s  [%.6g, %.6g]  upper/lower %.6f  %s  best %.3f s (worst %.3f s)\n", name, lo, hi, hi / lo,
                r.bounds.converged[j] ? "converged" : "NOT converged", r.best, r.worst);
}

}

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf("threads: %u, best of %d runs\n", tarvolo::thread_count(0), runs);
    const double hz = clock_hz();
    std::printf("clock %.2f GHz\n", hz / 1e9);
    kernel_pace(hz);

    const SignTests s200 = sign_tests(200, 1);
    const double t200 = threshold_for(s200.table, 1e-3);
    const Timed a = timed(s200.table, {two_to(t200)}, 1e-3, runs);
    report("200 sign tests, tail 1e-3, rtol 1e-3", a);

    double estimate, width, samples;
    monte_carlo(s200, t200, a.best, estimate, width, samples);
    const double bracket = a.bounds.upper[0] - a.bounds.lower[0];
    std::printf("  Monte Carlo in %.3f s: %.0f samples, %.6g, 95 %% interval width %.3g: %.1f times the bracket's %.3g\n",
                a.best, samples, estimate, width, width / bracket, bracket);

    const SignTests s1000 = sign_tests(1000, 2);
    for (double tail : {1e-3, 1e-20, 1e-300}) {
        const double t = threshold_for(s1000.table, tail);
        char name[64];
        std::snprintf(name, sizeof name, "1000 sign tests, tail %.0e, rtol 1e-2", tail);
        const Timed r = timed(s1000.table, {two_to(t)}, 1e-2, runs);
        report(name, r);
        if (tail == 1e-3) {
            // A whole tail curve: 1000 thresholds from a tenth to ten times t.
            std::vector<Threshold> many;
            for (int i = 0; i < 1000; ++i)
                many.push_back(two_to(t + std::log2(10.0) * (-1 + 2.0 * i / 999)));
            const Timed m = timed(s1000.table, many, 1e-2, runs);
            std::size_t widest = 0;
            for (std::size_t j = 0; j < many.size(); ++j)
                if (m.bounds.upper[j] / m.bounds.lower[j] > m.bounds.upper[widest] / m.bounds.lower[widest])
                    widest = j;
            report("  1000 thresholds (t/10 .. 10 t), the widest", m, widest);
            std::printf("  1000 thresholds cost %.2f times one\n", m.best / r.best);
        }
    }
    return 0;
}
