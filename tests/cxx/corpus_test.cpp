// The bits of the walk, the meet and merge on a recorded corpus of tables and thresholds, kept from change to change.
//
// tests/cxx/data/corpus.txt holds tables (their items, as given), their
// thresholds and the sums that prodsum gave for them by the walk, by meet
// under several options and by merge, single-precision and exact (or
// "refused", where merge's states would not fit in its memory limit).
// The walk's bits are the module's; the meet's and merge's are their own,
// and a change of the layer that is to keep them
// (a new structure, a faster path) must reproduce them exactly.  Where a
// change means to give other bits, the file is recorded anew with
//     TARVOLO_RECORD_CORPUS=tests/cxx/data/corpus.txt build/linux/tarvolo_cxx_tests --gtest_filter=Corpus.*
// and the difference is the change's to explain.
#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <tarvolo/tarvolo.hpp>

#include "long_walks.h"
#include "random_tables.h"
#include "tables.h"
#include "walk_options.h"

namespace {

using tarvolo::LevelTable;
using Levels = std::vector<std::vector<double>>;

struct Entry {
    Levels values, weights;
    std::vector<double> thresholds;
};

// How each sum of the corpus is made.
struct Way {
    const char *name;
    tarvolo::Options options;
};

std::vector<Way> ways()
{
    std::vector<Way> out;
    out.push_back({"walk", walk_options()});
    tarvolo::Options meet = walk_options();
    meet.method = tarvolo::Method::meet;
    out.push_back({"meet", meet});
    tarvolo::Options planned = meet;
    planned.meet_few_nodes = false;  // small tables planned as large ones
    out.push_back({"meet-planned", planned});
    for (std::size_t limit : {std::size_t{1}, std::size_t{48 * 40}}) {
        tarvolo::Options limited = planned;
        limited.memory_limit = limit;
        out.push_back({limit == 1 ? "meet-no-list" : "meet-small-lists", limited});
    }
    // The other events, as planned.
    const struct {
        const char *name;
        tarvolo::Tail tail;
        tarvolo::Comparison comparison;
    } events[] = {{"meet-lower", tarvolo::Tail::lower, tarvolo::Comparison::single},
                  {"meet-exact", tarvolo::Tail::upper, tarvolo::Comparison::exact},
                  {"meet-lower-exact", tarvolo::Tail::lower, tarvolo::Comparison::exact}};
    for (const auto &e : events) {
        tarvolo::Options options = planned;
        options.tail = e.tail;
        options.comparison = e.comparison;
        out.push_back({e.name, options});
    }
    // Merge within 64 MiB of states, so that the larger tables, whose
    // products are nearly all distinct, are refused soon.
    tarvolo::Options merge = walk_options();
    merge.method = tarvolo::Method::merge;
    merge.memory_limit = std::size_t{1} << 26;
    out.push_back({"merge", merge});
    merge.comparison = tarvolo::Comparison::exact;
    out.push_back({"merge-exact", merge});
    return out;
}

// The sums, or none where the method refuses the table.
bool sums_of(const LevelTable &t, const std::vector<double> &thresholds, const Way &way, std::vector<double> &sums)
{
    if (way.options.method != tarvolo::Method::merge) {
        sums = tarvolo::prodsum(t, thresholds, way.options);
        return true;
    }
    try {
        sums = tarvolo::prodsum(t, thresholds, way.options);
        return true;
    } catch (const tarvolo::input_error &) {
        return false;
    }
}

// The corpus as first recorded: small tables of every kind of value and
// weight, and larger ones whose meets split in the middle.
std::vector<Entry> generate()
{
    std::vector<Entry> out;
    Draw d(2027);
    const auto value = [&d](const std::vector<double> &level) {
        switch (d.below(10)) {
        case 0: return level.empty() ? 1.0 : level[d.below(static_cast<uint32_t>(level.size()))];
        case 1: return d.chance(50) ? 0.0 : -0.0;
        case 2: return std::nextafter(level.empty() ? 0.75 : level.back(), d.chance(50) ? 0.0 : 2.0);
        case 3: return std::ldexp(1 + d.unit(), static_cast<int>(d.below(1400)) - 1100);
        case 4: return 0x1p-1074 * (1 + d.below(4));
        case 5: return static_cast<double>(std::nextafter(static_cast<float>(d.unit()), 2.0f));
        default: return d.unit();
        }
    };
    const auto weight = [&d] {
        switch (d.below(10)) {
        case 0: return -d.unit();
        case 1: return 0x1p-1074 * (1 + d.below(100));
        case 2: return std::ldexp(1 + d.unit(), static_cast<int>(d.below(2000)) - 1000);
        case 3: return -0.0;
        default: return d.unit();
        }
    };
    for (int k = 0; k < 300; ++k) {
        Entry e;
        const uint32_t n = 1 + d.below(6);
        for (uint32_t l = 0; l < n; ++l) {
            e.values.emplace_back();
            e.weights.emplace_back();
            for (uint32_t i = 0, count = d.chance(3) ? 0 : 1 + d.below(6); i < count; ++i) {
                e.values.back().push_back(value(e.values.back()));
                e.weights.back().push_back(weight());
            }
        }
        try {
            LevelTable::build(e.values, e.weights);
        } catch (const tarvolo::input_error &) {
            continue;
        }
        // Products that occur, their neighbours and binary32 roundings,
        // and the special thresholds.
        e.thresholds = {NAN, INFINITY, -INFINITY, 0.0, -0.0, -1.0, 0x1p-150, 0x1p-149, FLT_MAX, 1e-50};
        for (int j = 0; j < 6; ++j) {
            double p = 1;
            for (const auto &level : e.values)
                p = level.empty() ? 0.0 : p * level[d.below(static_cast<uint32_t>(level.size()))];
            const float f = static_cast<float>(p);
            for (double x : {p, std::nextafter(p, INFINITY), static_cast<double>(f),
                             static_cast<double>(std::nextafter(f, INFINITY))})
                e.thresholds.push_back(x);
        }
        out.push_back(std::move(e));
    }
    const struct {
        int nlevels, items;
        uint64_t seed;
        std::vector<double> thresholds;
    } larger[] = {{8, 12, 5, {1e-3, 1e-2, 0.0, 0.3}}, {9, 16, 6, {2e-3, 5e-3}}, {5, 40, 7, {1e-2, 5e-3}},
                  {7, 10, 8, {1e-4, 1e-3, 0.05}}, {6, 14, 9, {1e-3, 0.125}}, {10, 6, 10, {1e-4, 1e-2}}};
    for (const auto &c : larger) {
        const LevelTable t = skewed_table(c.nlevels, c.items, c.seed);
        Entry e;
        for (std::size_t l = 0; l < t.counts().size(); ++l) {
            const std::size_t first = static_cast<std::size_t>(t.offsets()[l]);
            e.values.emplace_back(t.values().begin() + first, t.values().begin() + first + t.counts()[l]);
            e.weights.emplace_back(t.weights().begin() + first, t.weights().begin() + first + t.counts()[l]);
            if (c.seed % 2 == 0)
                for (double &w : e.weights.back())
                    w -= 0.4;  // weights of both signs
        }
        e.thresholds = c.thresholds;
        out.push_back(std::move(e));
    }
    return out;
}

std::string hex(double v)
{
    char text[20];
    std::snprintf(text, sizeof text, "%016" PRIx64, bits(v));
    return text;
}

double unhex(const std::string &s) { return from_bits(std::strtoull(s.c_str(), nullptr, 16)); }

std::vector<double> read_doubles(std::istringstream &in)
{
    std::vector<double> out;
    std::string word;
    while (in >> word)
        out.push_back(unhex(word));
    return out;
}

const char *corpus_path() { return TARVOLO_CORPUS_PATH; }

TEST(Corpus, SumsKeepTheirRecordedBits)
{
    if (const char *record = std::getenv("TARVOLO_RECORD_CORPUS")) {
        std::ofstream out(record);
        for (const Entry &e : generate()) {
            out << "table " << e.values.size() << "\n";
            for (std::size_t l = 0; l < e.values.size(); ++l) {
                out << "values";
                for (double v : e.values[l])
                    out << ' ' << hex(v);
                out << "\nweights";
                for (double w : e.weights[l])
                    out << ' ' << hex(w);
                out << "\n";
            }
            out << "thresholds";
            for (double t : e.thresholds)
                out << ' ' << hex(t);
            out << "\n";
            const LevelTable t = LevelTable::build(e.values, e.weights);
            for (const Way &way : ways()) {
                out << way.name;
                std::vector<double> sums;
                if (!sums_of(t, e.thresholds, way, sums))
                    out << " refused";
                for (double s : sums)
                    out << ' ' << hex(s);
                out << "\n";
            }
        }
        GTEST_SKIP() << "recorded " << record;
    }
    std::ifstream in(corpus_path());
    ASSERT_TRUE(in) << "no corpus at " << corpus_path();
    const std::vector<Way> all = ways();
    std::string line;
    std::size_t tables = 0, sums = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.rfind("table ", 0), 0u) << line;
        const std::size_t n = std::stoul(line.substr(6));
        Levels values(n), weights(n);
        for (std::size_t l = 0; l < n; ++l) {
            std::getline(in, line);
            std::istringstream v(line.substr(6));
            values[l] = read_doubles(v);
            std::getline(in, line);
            std::istringstream w(line.substr(7));
            weights[l] = read_doubles(w);
        }
        std::getline(in, line);
        std::istringstream th(line.substr(10));
        const std::vector<double> thresholds = read_doubles(th);
        const LevelTable t = LevelTable::build(values, weights);
        ++tables;
        for (const Way &way : all) {
            std::getline(in, line);
            std::istringstream recorded(line);
            std::string name;
            recorded >> name;
            ASSERT_EQ(name, way.name);
            std::vector<double> got;
            const bool summed = sums_of(t, thresholds, way, got);
            if (line.find(" refused") != std::string::npos) {
                EXPECT_FALSE(summed) << "table " << tables << ", " << way.name << ": sums where a refusal was recorded";
                continue;
            }
            ASSERT_TRUE(summed) << "table " << tables << ", " << way.name << ": refused where sums were recorded";
            const std::vector<double> want = read_doubles(recorded);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t k = 0; k < got.size(); ++k, ++sums)
                ASSERT_TRUE(same_result(got[k], want[k]))
                    << "table " << tables << ", " << way.name << ", threshold " << describe(thresholds[k]) << ": "
                    << describe(got[k]) << " where " << describe(want[k]) << " was recorded";
        }
    }
    EXPECT_GT(tables, 200u);
    EXPECT_GT(sums, 30000u);
}

}
