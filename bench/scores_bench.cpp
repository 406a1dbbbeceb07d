// Speed of score tables: Poisson-binomial pmfs of 1000 and 10^4 heterogeneous trials, a far tail, a binomial's tails and the sum of 20 dice on one thread, and 10^5 trials on 15 threads.
//
// Each case is repeated; the report gives the mean, median and spread
// (standard deviation) of the repetitions.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <tarvolo/scores.hpp>

namespace {

using Levels = std::vector<std::vector<double>>;

tarvolo::Options one_thread()
{
    tarvolo::Options o;
    o.method = tarvolo::Method::merge;
    o.tail = tarvolo::Tail::upper;
    o.comparison = tarvolo::Comparison::exact;
    o.threads = 1;
    return o;
}

// n trials of success probabilities uniform in (0, 1): scores 0 and 1.
tarvolo::ScoreTable poisson_binomial(std::size_t n)
{
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(0, 1);
    Levels scores(n, {0, 1}), weights;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = u(rng);
        weights.push_back({1 - p, p});
    }
    return tarvolo::ScoreTable::build(scores, weights);
}

void whole_pmf(benchmark::State &state, std::size_t n, bool log, unsigned threads = 1)
{
    const tarvolo::ScoreTable t = poisson_binomial(n);
    tarvolo::Options o = one_thread();
    o.threads = threads;
    for (auto _ : state) {
        const tarvolo::ScoreDistribution d = tarvolo::distribution(t, o, {0, log});
        benchmark::DoNotOptimize(d.weights.data());
    }
}

void BM_PoissonBinomial1000(benchmark::State &state) { whole_pmf(state, 1000, false); }
void BM_PoissonBinomial10000(benchmark::State &state) { whole_pmf(state, 10000, false); }
void BM_PoissonBinomial10000Log(benchmark::State &state) { whole_pmf(state, 10000, true); }
void BM_PoissonBinomial100000Threads15(benchmark::State &state) { whole_pmf(state, 100000, true, 15); }

// Every log-tail of a binomial of 10^4 trials at p = 0.3, P(K >= k) for
// k = 0 .. 10^4, as R's pbinom(log.p = TRUE) gives them.
void BM_Binomial10000LogTails(benchmark::State &state)
{
    const std::size_t n = 10000;
    const tarvolo::ScoreTable t = tarvolo::ScoreTable::build(Levels(n, {0, 1}), Levels(n, {0.7, 0.3}));
    std::vector<double> ks;
    for (std::size_t k = 0; k <= n; ++k)
        ks.push_back(static_cast<double>(k));
    const tarvolo::Options o = one_thread();
    for (auto _ : state) {
        const std::vector<double> tails = tarvolo::prodsum(t, ks, o, {0, true});
        benchmark::DoNotOptimize(tails.data());
    }
}

// One far upper tail, P(K >= 6000) (the mean is about 5000): the states
// that cannot reach it are pruned level by level.
void BM_PoissonBinomial10000Tail(benchmark::State &state)
{
    const tarvolo::ScoreTable t = poisson_binomial(10000);
    const tarvolo::Options o = one_thread();
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvolo::prodsum(t, 6000.0, o, {0, true}));
}

// Building the table (validation, the exact frame, the lattice) and the
// distribution, as a user asks for it.
void BM_TwentyDice(benchmark::State &state)
{
    const Levels scores(20, {1, 2, 3, 4, 5, 6}), weights(20, std::vector<double>(6, 1.0 / 6));
    const tarvolo::Options o = one_thread();
    for (auto _ : state) {
        const tarvolo::ScoreDistribution d = tarvolo::distribution(tarvolo::ScoreTable::build(scores, weights), o);
        benchmark::DoNotOptimize(d.weights.data());
    }
}

BENCHMARK(BM_PoissonBinomial1000)->Unit(benchmark::kMillisecond)->Repetitions(10);
BENCHMARK(BM_PoissonBinomial10000)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PoissonBinomial10000Log)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PoissonBinomial10000Tail)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Binomial10000LogTails)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PoissonBinomial100000Threads15)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_TwentyDice)->Unit(benchmark::kMicrosecond)->Repetitions(10);

}

BENCHMARK_MAIN();
