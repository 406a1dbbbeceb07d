// Speed of score tables: Poisson-binomial pmfs of 1000 and 10^4 heterogeneous trials, a far tail, and the sum of 20 dice, on one thread.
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

void whole_pmf(benchmark::State &state, std::size_t n, bool log)
{
    const tarvolo::ScoreTable t = poisson_binomial(n);
    const tarvolo::Options o = one_thread();
    for (auto _ : state) {
        const tarvolo::ScoreDistribution d = tarvolo::distribution(t, o, {0, log});
        benchmark::DoNotOptimize(d.weights.data());
    }
}

void BM_PoissonBinomial1000(benchmark::State &state) { whole_pmf(state, 1000, false); }
void BM_PoissonBinomial10000(benchmark::State &state) { whole_pmf(state, 10000, false); }
void BM_PoissonBinomial10000Log(benchmark::State &state) { whole_pmf(state, 10000, true); }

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
BENCHMARK(BM_TwentyDice)->Unit(benchmark::kMicrosecond)->Repetitions(10);

}

BENCHMARK_MAIN();
