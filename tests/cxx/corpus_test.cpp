// The bits of every method for every event, and of the certified bounds, on a recorded corpus of tables and thresholds, kept from change to change.
//
// tests/cxx/data/corpus.txt holds tables (their items, as given), their
// thresholds and, a line each, what prodsum gave for them: by the walk
// (the upper tail by the single comparison, the only event it answers),
// by meet under several options and for each event, by merge for each
// event (or "refused", where its states would not fit in its memory
// limit) and by the automatic choice for each event; and what
// prodsum_bounds gave for each event at two rtols (lower and upper bound
// and whether they converged, or "refused" for a negative weight).
// The walk's bits are the module's; the others' are their own,
// and a change of the layer that is to keep them
// (a new structure, a faster path) must reproduce them exactly.  Where a
// change means to give other bits, the file is recorded anew with
//     TARVOLO_RECORD_CORPUS=tests/cxx/data/corpus.txt build/linux/tarvolo_cxx_tests --gtest_filter=Corpus.*
// and the difference (git diff names the lines) is the change's to explain.
// A new kind of line goes after the others in ways(), so that recording
// anew only adds lines.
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

#include "events.h"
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

// How each line of a table's record is made: prodsum's sums by a method
// for an event, or, where rtol is not 0, the certified bounds at rtol.
struct Way {
    std::string name;
    tarvolo::Options options;
    double rtol = 0;
};

// "-lower", "-exact", "-lower-exact" or nothing (upper, single), as the
// names of the corpus's lines end.
std::string event_suffix(const EventCase &event)
{
    return std::string(event.tail == tarvolo::Tail::lower ? "-lower" : "") +
           (event.comparison == tarvolo::Comparison::exact ? "-exact" : "");
}

// The lines of a table's record, in the order written.  The first ten are
// the corpus as first recorded; those after them were added since, and
// the lines recorded before keep their bits.
std::vector<Way> ways()
{
    std::vector<Way> out;
    out.push_back({"walk", walk_options()});
    tarvolo::Options meet = walk_options();
    meet.method = tarvolo::Method::meet;
    out.push_back({"meet", meet});
    tarvolo::Options planned = meet;
    planned.least_leaves_per_task = 0;  // small tables planned as large ones
    out.push_back({"meet-planned", planned});
    for (std::size_t limit : {std::size_t{1}, std::size_t{48 * 40}}) {
        tarvolo::Options limited = planned;
        limited.memory_limit = limit;
        out.push_back({limit == 1 ? "meet-no-list" : "meet-small-lists", limited});
    }
    // The other events, as planned.
    for (const EventCase &event : all_events)
        if (event.tail != tarvolo::Tail::upper || event.comparison != tarvolo::Comparison::single)
            out.push_back({"meet" + event_suffix(event), with_event(planned, event)});
    // Merge within 64 MiB of states, so that the larger tables, whose
    // products are nearly all distinct, are refused soon.
    tarvolo::Options merge = walk_options();
    merge.method = tarvolo::Method::merge;
    merge.memory_limit = std::size_t{1} << 26;
    out.push_back({"merge", merge});
    merge.comparison = tarvolo::Comparison::exact;
    out.push_back({"merge-exact", merge});
    // Added since: merge's lower tail, ...
    for (const EventCase &event : all_events)
        if (event.tail == tarvolo::Tail::lower)
            out.push_back({"merge" + event_suffix(event), with_event(merge, event)});
    // ... the automatic choice for each event, whatever it chooses, ...
    tarvolo::Options automatic = walk_options();
    automatic.method = tarvolo::Method::automatic;
    for (const EventCase &event : all_events)
        out.push_back({"auto" + event_suffix(event), with_event(automatic, event)});
    // ... and the certified bounds for each event, at a loose rtol and a
    // tight one, within a memory limit and a step limit of their own: no
    // machine's memory stops their refinement, which then ends alike
    // everywhere, and the tables that do not converge stay quick.
    tarvolo::Options bounds = walk_options();
    bounds.memory_limit = std::size_t{1} << 20;
    bounds.step_limit = std::uint64_t{1} << 18;
    for (const auto &[rtol, tag] : {std::pair{1e-3, "1e-3"}, std::pair{1e-9, "1e-9"}})
        for (const EventCase &event : all_events)
            out.push_back({"bounds" + event_suffix(event) + "-" + tag, with_event(bounds, event), rtol});
    return out;
}

// What a way is, for messages: its method or the bounds, and its event.
std::string describe_way(const Way &way)
{
    const char *tail = way.options.tail == tarvolo::Tail::upper ? "upper" : "lower";
    const char *comparison = way.options.comparison == tarvolo::Comparison::exact ? "exact" : "single";
    std::ostringstream out;
    out << way.name << " (";
    if (way.rtol)
        out << "prodsum_bounds at rtol " << way.rtol;
    else
        out << "method " << method_name(way.options.method);
    out << ", tail " << tail << ", comparison " << comparison << ")";
    return out.str();
}

// The sums, or none where the method refuses the table: merge where its
// states would not fit its memory limit.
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

// The bounds, or none where they refuse the table: a weight that is
// negative.
bool bounds_of(const LevelTable &t, const std::vector<double> &thresholds, const Way &way, tarvolo::Bounds &bounds)
{
    try {
        bounds = tarvolo::prodsum_bounds(t, thresholds, way.rtol, way.options);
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

// A line of bounds holds, for each threshold, lower:upper:converged (the
// bounds' bits in hex, converged 0 or 1).
std::string bounds_token(const tarvolo::Bounds &b, std::size_t k)
{
    return hex(b.lower[k]) + ":" + hex(b.upper[k]) + ":" + (b.converged[k] ? "1" : "0");
}

// One record line as it is recorded: the way's name, then " refused" or
// the sums (bounds) for each threshold.
std::string record_line(const LevelTable &t, const std::vector<double> &thresholds, const Way &way)
{
    std::string line = way.name;
    if (way.rtol) {
        tarvolo::Bounds b;
        if (!bounds_of(t, thresholds, way, b))
            return line + " refused";
        for (std::size_t k = 0; k < thresholds.size(); ++k)
            line += " " + bounds_token(b, k);
        return line;
    }
    std::vector<double> sums;
    if (!sums_of(t, thresholds, way, sums))
        return line + " refused";
    for (double s : sums)
        line += " " + hex(s);
    return line;
}

// Where a recorded line and the way's answer now differ, the first threshold
// where they do and how many do, or "" where they agree.
std::string difference(const LevelTable &t, const std::vector<double> &thresholds, const Way &way,
                       const std::string &recorded, std::size_t &compared)
{
    std::istringstream words(recorded);
    std::string name, word;
    words >> name;
    std::vector<std::string> want;
    while (words >> word)
        want.push_back(word);
    const bool was_refused = want.size() == 1 && want[0] == "refused";
    std::ostringstream out;
    if (way.rtol) {
        tarvolo::Bounds b;
        if (!bounds_of(t, thresholds, way, b))
            return was_refused ? "" : "refused where bounds were recorded";
        if (was_refused)
            return "bounds where a refusal was recorded";
        if (want.size() != thresholds.size())
            return "recorded for " + std::to_string(want.size()) + " thresholds, not " +
                   std::to_string(thresholds.size());
        std::size_t moved = 0, first = 0;
        for (std::size_t k = 0; k < thresholds.size(); ++k, ++compared) {
            const std::string got = bounds_token(b, k);
            const std::size_t a = want[k].find(':'), c = want[k].rfind(':');
            // lower and upper compared as results (any NaN agrees with any
            // NaN), converged as written.
            const bool same = a != std::string::npos && c > a &&
                              same_result(b.lower[k], unhex(want[k].substr(0, a))) &&
                              same_result(b.upper[k], unhex(want[k].substr(a + 1, c - a - 1))) &&
                              want[k].substr(c + 1) == (b.converged[k] ? "1" : "0");
            if (!same && moved++ == 0)
                first = k;
        }
        if (!moved)
            return "";
        const std::size_t a = want[first].find(':'), c = want[first].rfind(':');
        out << "threshold " << first + 1 << ", " << describe(thresholds[first]) << ": lower "
            << describe(b.lower[first]) << ", upper " << describe(b.upper[first]) << ", converged "
            << int(b.converged[first]) << " where lower " << describe(unhex(want[first].substr(0, a)))
            << ", upper " << describe(unhex(want[first].substr(a + 1, c - a - 1))) << ", converged "
            << want[first].substr(c + 1) << " was recorded; " << moved << " of " << thresholds.size()
            << " thresholds moved";
        return out.str();
    }
    std::vector<double> got;
    if (!sums_of(t, thresholds, way, got))
        return was_refused ? "" : "refused where sums were recorded";
    if (was_refused)
        return "sums where a refusal was recorded";
    if (want.size() != got.size())
        return "recorded for " + std::to_string(want.size()) + " thresholds, not " + std::to_string(got.size());
    std::size_t moved = 0, first = 0;
    for (std::size_t k = 0; k < got.size(); ++k, ++compared)
        if (!same_result(got[k], unhex(want[k])) && moved++ == 0)
            first = k;
    if (!moved)
        return "";
    out << "threshold " << first + 1 << ", " << describe(thresholds[first]) << ": "
        << describe(got[first]) << " where " << describe(unhex(want[first])) << " was recorded; " << moved
        << " of " << got.size() << " thresholds moved";
    if (way.options.method == tarvolo::Method::automatic)
        out << " (auto chooses " << method_name(tarvolo::chosen_method(t, thresholds, way.options)) << " now)";
    return out.str();
}

TEST(Corpus, SumsKeepTheirRecordedBits)
{
    const std::vector<Way> all = ways();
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
            for (const Way &way : all)
                out << record_line(t, e.thresholds, way) << "\n";
        }
        GTEST_SKIP() << "recorded " << record;
    }
    std::ifstream in(corpus_path());
    ASSERT_TRUE(in) << "no corpus at " << corpus_path();
    std::string line;
    std::size_t line_number = 0, tables = 0, compared = 0, moved_lines = 0;
    const auto next_line = [&] {
        ++line_number;
        return static_cast<bool>(std::getline(in, line));
    };
    while (next_line()) {
        ASSERT_EQ(line.rfind("table ", 0), 0u) << "corpus.txt line " << line_number << ": " << line;
        const std::size_t table_line = line_number;
        const std::size_t n = std::stoul(line.substr(6));
        Levels values(n), weights(n);
        for (std::size_t l = 0; l < n; ++l) {
            ASSERT_TRUE(next_line());
            std::istringstream v(line.substr(6));
            values[l] = read_doubles(v);
            ASSERT_TRUE(next_line());
            std::istringstream w(line.substr(7));
            weights[l] = read_doubles(w);
        }
        ASSERT_TRUE(next_line());
        std::istringstream th(line.substr(10));
        const std::vector<double> thresholds = read_doubles(th);
        const LevelTable t = LevelTable::build(values, weights);
        ++tables;
        // Every way once, in the order recorded.
        for (const Way &way : all) {
            ASSERT_TRUE(next_line()) << "table " << tables << ": the corpus ends before " << way.name;
            ASSERT_EQ(line.substr(0, line.find(' ')), way.name)
                << "corpus.txt line " << line_number << ", table " << tables << ": not the line of " << way.name;
            const std::string moved = difference(t, thresholds, way, line, compared);
            if (moved.empty())
                continue;
            ADD_FAILURE() << "table " << tables << " (corpus.txt line " << table_line << "), "
                          << describe_way(way) << ", corpus.txt line " << line_number << ": " << moved;
            // Enough to tell what moved; the rest would repeat it.
            ASSERT_LT(++moved_lines, 20u) << "and more: the corpus stops at the 20th line that moved";
        }
    }
    EXPECT_GT(tables, 200u);
    EXPECT_GT(compared, 30000u);
}

}
