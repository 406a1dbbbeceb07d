// A method's peak memory against its memory limit: the resident set's high-water mark stays within the limit and the stated constant.
//
// A program of its own, run fresh by ctest, so that no earlier test has
// raised the high-water mark:
//
//     tarvolo_cxx_memory_peak METHOD NLEVELS ITEMS THRESHOLD LIMIT_MIB THREADS
//
// sums the skewed table of NLEVELS levels of ITEMS items (tests/cxx/
// long_walks.h) at THRESHOLD by METHOD (meet, meet-exact, worker-meet-exact:
// a plan's batches run by a worker, meet-again: a call a threshold and one
// more within half the limit, after which what meet keeps must fit it, merge, merge-dice (NLEVELS dice of
// ITEMS faces) or bounds, the lower
// tail comparing exactly for merge, whose states are then exact products)
// with a memory limit of LIMIT_MIB, and fails where the resident set grew
// by more than the limit and tarvolo::memory_beyond_limit (VmHWM, less
// the resident set before the call).  Merge refusing the table within its
// limit is an answer too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tarvolo/tarvolo.hpp>

#include "long_walks.h"

namespace {

// A line of /proc/self/status, in bytes.
std::size_t status_bytes(const char *field)
{
    std::size_t kib = 0;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, field, n) == 0 && line[n] == ':')
                kib = std::strtoul(line + n + 1, nullptr, 10);
        std::fclose(status);
    }
    return kib << 10;
}

// nlevels levels of `items` items, values exp(-70u) for uniform u: each
// level's logarithms spread over some 100 binades, so that the bounds'
// grids are wide.
tarvolo::LevelTable wide_table(int nlevels, int items)
{
    Draw d(5);
    std::vector<std::vector<double>> values(nlevels), weights(nlevels);
    for (int l = 0; l < nlevels; ++l) {
        for (int i = 0; i < items; ++i) {
            values[l].push_back(std::exp(-70 * d.unit()));
            weights[l].push_back(d.unit());
        }
    }
    return tarvolo::LevelTable::build(values, weights);
}

// nlevels dice of `faces` faces, each face as likely: products repeat, so
// that merge sums them within its limit.
tarvolo::LevelTable dice(int nlevels, int faces)
{
    std::vector<double> die, chance(static_cast<std::size_t>(faces), 1.0 / faces);
    for (int f = 1; f <= faces; ++f)
        die.push_back(f);
    return tarvolo::LevelTable::build(std::vector<std::vector<double>>(static_cast<std::size_t>(nlevels), die),
                                      std::vector<std::vector<double>>(static_cast<std::size_t>(nlevels), chance));
}

}

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s meet|meet-exact|meet-again|worker-meet-exact|merge|merge-dice|bounds|bounds-wide NLEVELS ITEMS "
                             "THRESHOLD LIMIT_MIB THREADS\n",
                     argv[0]);
        return 2;
    }
    const std::string method = argv[1];
    const tarvolo::LevelTable table = method == "bounds-wide"  ? wide_table(std::atoi(argv[2]), std::atoi(argv[3]))
                                      : method == "merge-dice" ? dice(std::atoi(argv[2]), std::atoi(argv[3]))
                                                               : skewed_table(std::atoi(argv[2]), std::atoi(argv[3]));
    std::vector<double> thresholds;
    for (const char *at = argv[4]; *at;) {
        char *end;
        thresholds.push_back(std::strtod(at, &end));
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at) {
            std::fprintf(stderr, "thresholds %s are not numbers with commas between\n", argv[4]);
            return 2;
        }
    }
    tarvolo::Options options;
    options.memory_limit = std::strtoul(argv[5], nullptr, 10) << 20;
    options.threads = static_cast<unsigned>(std::atoi(argv[6]));
    options.tail = tarvolo::Tail::upper;
    options.comparison = tarvolo::Comparison::single;
    const std::size_t before = status_bytes("VmRSS");
    std::string answer;
    try {
        if (method == "worker-meet-exact") {
            // The batches of one plan, run one after another by a worker
            // of the same limit, which keeps the lists it builds.
            options.method = tarvolo::Method::meet;
            options.comparison = tarvolo::Comparison::exact;
            const tarvolo::Plan plan(table, thresholds, options, tarvolo::Workers{1, options.threads, false});
            const tarvolo::Worker worker(table, options.memory_limit);
            std::vector<std::vector<unsigned char>> results;
            for (const tarvolo::Batch &batch : plan.batches())
                results.push_back(worker.run(batch.bytes.data(), batch.bytes.size(), options));
            for (double sum : plan.fold(results))
                answer += std::to_string(sum) + " ";
        } else if (method == "meet-again") {
            // One call a threshold, each list in the memory of the one
            // before; then a call within half the limit, after which the
            // memory kept must fit that.
            options.method = tarvolo::Method::meet;
            for (double threshold : thresholds)
                answer += std::to_string(tarvolo::prodsum(table, threshold, options)) + " ";
            tarvolo::Options half = options;
            half.memory_limit /= 2;
            answer += std::to_string(tarvolo::prodsum(table, thresholds[0], half));
            const std::size_t after = status_bytes("VmRSS");
            if (after > before + half.memory_limit + tarvolo::memory_beyond_limit) {
                std::fprintf(stderr, "%zu MiB resident after a call within %zu MiB, %zu MiB before\n", after >> 20,
                             half.memory_limit >> 20, before >> 20);
                return 1;
            }
        } else if (method == "meet" || method == "meet-exact") {
            options.method = tarvolo::Method::meet;
            if (method == "meet-exact")
                options.comparison = tarvolo::Comparison::exact;
            for (double sum : tarvolo::prodsum(table, thresholds, options))
                answer += std::to_string(sum) + " ";
        } else if (method == "merge" || method == "merge-dice") {
            options.method = tarvolo::Method::merge;
            options.tail = tarvolo::Tail::lower;
            options.comparison = tarvolo::Comparison::exact;
            for (double sum : tarvolo::prodsum(table, thresholds, options))
                answer += std::to_string(sum) + " ";
        } else if (method == "bounds" || method == "bounds-wide") {
            options.method = tarvolo::Method::automatic;
            const tarvolo::Bounds b = tarvolo::prodsum_bounds(table, thresholds, 1e-9, options);
            for (std::size_t k = 0; k < thresholds.size(); ++k)
                answer += std::to_string(b.lower[k]) + " to " + std::to_string(b.upper[k]) + " ";
        } else {
            std::fprintf(stderr, "no method %s\n", method.c_str());
            return 2;
        }
    } catch (const tarvolo::input_error &e) {
        if (method != "merge" && method != "merge-dice") {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        answer = std::string("refused: ") + e.what();
    }
    const std::size_t peak = status_bytes("VmHWM");
    const std::size_t most = before + options.memory_limit + tarvolo::memory_beyond_limit;
    std::printf("%s: %s; %zu MiB resident before, a peak of %zu MiB, at most %zu MiB allowed\n", method.c_str(),
                answer.c_str(), before >> 20, peak >> 20, most >> 20);
    return peak <= most ? 0 : 1;
}
