// Meet under an address-space limit: a list that does not fit moves the split, with a warning, and the sum is the same.
//
// A program of its own, run fresh by ctest, so that the limit counts what
// the meet maps: a process that has run threads keeps their malloc arenas,
// whose free room an allocation can take without new address space.
//
//     tarvolo_cxx_address_limit ROOM_MIB default|explicit|combine
//
// caps the address space ROOM_MIB above what the process uses at its
// start, then meets a table of weights 1 (its sum counts the qualifying
// combinations, exactly at every split) whose list at the default split
// takes some 20 MB: with no memory limit, where the meet sees that this
// machine has no room for it, or with one of 1 GiB, where it tries to
// allocate the list and fails.  Or (combine) combines the p-values of 300
// binomial tests, which the automatic choice tries to merge (whose states
// would take some 200 MB) and which no exact method sums within a minute:
// the trial that cannot be allocated gives way, and the bounds answer.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tarvolo/tarvolo.hpp>

#include "long_walks.h"
#include "random_tables.h"

namespace {

std::size_t address_space_used()
{
    std::size_t used = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(statm, "%lu", &pages) == 1)
            used = pages * static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
        std::fclose(statm);
    }
    return used;
}

tarvolo::LevelTable counting_table()
{
    std::vector<std::vector<double>> values, ones;
    const tarvolo::LevelTable t = skewed_table(10, 16, 31);
    for (std::size_t l = 0; l < t.counts().size(); ++l) {
        const auto first = t.values().begin() + t.offsets()[l];
        values.emplace_back(first, first + t.counts()[l]);
        ones.emplace_back(static_cast<std::size_t>(t.counts()[l]), 1.0);
    }
    return tarvolo::LevelTable::build(values, ones);
}

double meet(const tarvolo::LevelTable &t, std::size_t memory_limit, std::string &warned)
{
    tarvolo::Options options;
    options.method = tarvolo::Method::meet;
    options.threads = 1;
    options.memory_limit = memory_limit;
    options.warning = [&warned](const tarvolo::Warning &w) { warned += w.message; };
    return tarvolo::prodsum(t, 1e-4, options);
}

// The combined p-value of 300 tests of Binomial(20, 0.3), each observed at
// an outcome drawn from its null, bracketed by the bounds with their
// warning.
int combine()
{
    std::vector<double> pmf;
    for (int k = 0; k <= 20; ++k)
        pmf.push_back(std::exp(std::lgamma(21.0) - std::lgamma(k + 1.0) - std::lgamma(21.0 - k) + k * std::log(0.3) +
                               (20 - k) * std::log(0.7)));
    const tarvolo::PvalueLevel level = tarvolo::pvalue_level({pmf.data(), pmf.size()}, tarvolo::Alternative::greater);
    const std::vector<tarvolo::PvalueLevel> nulls(300, level);
    std::vector<double> observed;
    Draw d(3);
    for (std::size_t i = 0; i < nulls.size(); ++i) {
        // The outcome whose upper tail first reaches a uniform draw.
        const double u = d.unit();
        std::size_t k = 0;
        while (k + 1 < level.pvalues.size() && level.pvalues[k] < u)
            ++k;
        observed.push_back(level.pvalues[k]);
    }
    tarvolo::Options options;
    options.method = tarvolo::Method::automatic;
    options.tail = tarvolo::Tail::lower;
    options.comparison = tarvolo::Comparison::exact;
    options.threads = 1;
    std::string warned;
    options.warning = [&warned](const tarvolo::Warning &w) {
        if (w.kind == tarvolo::Warning::Kind::bounds)
            warned += w.message;
    };
    const tarvolo::CombinedPvalue c = tarvolo::combine_pvalues(observed, nulls, options);
    if (c.method != "bounds" || warned.empty() || !(c.lower <= c.upper && c.upper == c.pvalue && c.lower > 0.01)) {
        std::fprintf(stderr, "%s: %.17g within [%.17g, %.17g]; warning: %s\n", c.method.c_str(), c.pvalue, c.lower,
                     c.upper, warned.c_str());
        return 1;
    }
    std::printf("bounded by %.17g and %.17g, with the warning: %s\n", c.lower, c.upper, warned.c_str());
    return 0;
}

}

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[2], "default") != 0 && std::strcmp(argv[2], "explicit") != 0 &&
                      std::strcmp(argv[2], "combine") != 0)) {
        std::fprintf(stderr, "usage: %s ROOM_MIB default|explicit|combine\n", argv[0]);
        return 2;
    }
    const std::size_t room = std::strtoul(argv[1], nullptr, 10) << 20;
    const std::size_t cap = address_space_used() + room;
    const rlimit limit = {cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    const bool by_default = std::strcmp(argv[2], "default") == 0;
    try {
        if (std::strcmp(argv[2], "combine") == 0)
            return combine();
        const tarvolo::LevelTable t = counting_table();
        std::string ignored, warned;
        // A list of 4 MiB at most fits: the count, by another split.
        const double want = meet(t, 4 << 20, ignored);
        const double got = meet(t, by_default ? 0 : std::size_t{1} << 30, warned);
        const char *cause = by_default ? "this machine's room for lists" : "this process's room for lists, less than the ";
        if (got != want || warned.find(cause) == std::string::npos || warned.find("moves meet's split") == std::string::npos) {
            std::fprintf(stderr, "sum %.17g where %.17g is the count; warning: %s\n", got, want, warned.c_str());
            return 1;
        }
        std::printf("%.17g combinations, counted with the warning: %s\n", got, warned.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
