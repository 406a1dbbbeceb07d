// Guarded calls: copies with sentinel cells on both sides, checked after each call.
#include "tables.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "reference_model.h"

namespace {

// Runs the routines of an Api on copies of a test's arguments and hands back their results. Each
// call_ function builds Guarded copies, passes raw pointers into them, then checks that the inputs
// kept their bits and that the cells around the arrays still hold the sentinel, reporting
// mismatches to the running test. The model_ functions compute reference results for the same
// tables, without guards.
constexpr size_t guard_cells = 4;

template <class T> T sentinel();
template <> int32_t sentinel<int32_t>() { return 0x5A5A5A5A; }
template <> double sentinel<double>() { return from_bits(0x7FF4DEADBEEF0123u); }  // a signalling NaN

// Bits are compared because == would reject an unchanged NaN, the double sentinel included, and
// would accept 0.0 turned into -0.0.
template <class T> bool same_bits(const T &a, const T &b) { return memcmp(&a, &b, sizeof a) == 0; }

// A copy of an array between guard cells.  data() is null for an empty
// array, so the routine under test cannot read it unnoticed.
template <class T> class Guarded {
public:
    explicit Guarded(const std::vector<T> &contents)
        : contents_(contents), cells_(contents.size() + 2 * guard_cells, sentinel<T>())
    {
        // For three elements there are eleven cells: 0 to 3 and 7 to 10 keep the sentinel, 4 to 6
        // take the copy.
        std::copy(contents.begin(), contents.end(), cells_.begin() + guard_cells);
    }
    T *data() { return contents_.empty() ? nullptr : cells_.data() + guard_cells; }
    T &at(size_t i) { return cells_[guard_cells + i]; }

    // The cells must hold `expected` between untouched guards.
    void expect_holds(const std::vector<T> &expected, const char *what) const
    {
        for (size_t i = 0; i < cells_.size(); ++i) {
            const bool inside = i >= guard_cells && i < guard_cells + expected.size();
            const T want = inside ? expected[i - guard_cells] : sentinel<T>();
            if (!same_bits(cells_[i], want)) {
                // Signed arithmetic gives the position relative to the array, so the cell just
                // before it is reported as -1; size_t would wrap.
                ADD_FAILURE() << what << ": cell " << static_cast<long>(i) - static_cast<long>(guard_cells)
                              << (inside ? " changed" : " outside the array was written");
                return;
            }
        }
    }
    void expect_unchanged(const char *what) const { expect_holds(contents_, what); }

private:
    std::vector<T> contents_;
    // Sized once in the constructor, so pointers from data() stay valid as long as the object
    // does.
    std::vector<T> cells_;
};

// The table's arrays as the routines see them.
struct GuardedTable {
    explicit GuardedTable(const LevelTable &t)
        : nlevels({t.nlevels()}), counts(t.counts), values(t.values),
          weights(t.weights), bounds(t.bounds), threshold({t.threshold})
    {
    }
    void expect_unchanged() const
    {
        nlevels.expect_unchanged("nlevels");
        counts.expect_unchanged("counts");
        values.expect_unchanged("values");
        weights.expect_unchanged("weights");
        bounds.expect_unchanged("bounds");
        threshold.expect_unchanged("threshold");
    }
    Guarded<int32_t> nlevels, counts;
    Guarded<double> values, weights, bounds, threshold;
};

}

std::string describe(double d)
{
    char text[64];
    snprintf(text, sizeof text, "%a (bits %016llx)", d, static_cast<unsigned long long>(bits(d)));
    return text;
}

double call_prodrecfunction(const Api &api, const LevelTable &t)
{
    GuardedTable g(t);
    Guarded<double> result({sentinel<double>()});
    api.prodrecfunction(result.data(), g.threshold.data(), g.values.data(),
                        g.weights.data(), g.nlevels.data(), g.counts.data(),
                        g.bounds.data());
    g.expect_unchanged();
    const double r = result.at(0);
    // The cell is compared with the value just read from it, so what this really tests is the
    // guards on both sides.
    result.expect_holds({r}, "result");
    // IEEE arithmetic delivers quiet NaNs, so a computed NaN is not mistaken for the signalling
    // sentinel.
    EXPECT_FALSE(same_bits(r, sentinel<double>())) << "result was not written";
    return r;
}

double call_recfun(const Api &api, const RecfunCall &c)
{
    GuardedTable g(c.table);
    Guarded<int32_t> offsets(c.offsets);
    const double r = api.recfun(c.level, c.valueprod, c.weightprod,
                                g.threshold.data(), g.values.data(),
                                g.weights.data(), g.nlevels.data(),
                                g.counts.data(), offsets.data(), g.bounds.data());
    g.expect_unchanged();
    offsets.expect_unchanged("offsets");
    return r;
}

std::vector<int32_t> call_cumsum(const Api &api, const std::vector<int32_t> &x,
                                 int32_t count, std::vector<int32_t> out)
{
    // The braces make a one-element array: a count of 5 gives a single cell holding 5, not five
    // cells.
    Guarded<int32_t> in(x), n({count}), sums(out);
    api.cumsum(in.data(), n.data(), sums.data());
    in.expect_unchanged("x");
    n.expect_unchanged("n");
    // Every cell of out is read back, also one the routine left alone, which then keeps the
    // caller's value. The check that follows therefore covers the guards only.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = sums.at(i);
    sums.expect_holds(out, "out");
    return out;
}

double call_sum(const Api &api, const std::vector<double> &x, int32_t n, double out_before)
{
    // The output cell starts with a value the caller picks, so a test can tell whether earlier
    // contents affect the sum.
    Guarded<double> in(x), out({out_before});
    api.sum(in.data(), n, out.data());
    in.expect_unchanged("x");
    const double r = out.at(0);
    out.expect_holds({r}, "out");
    return r;
}

double model_prodrecfunction(const LevelTable &t)
{
    const int32_t n = t.nlevels();
    double r;
    model::prodrecfunction(&r, &t.threshold, t.values.data(), t.weights.data(),
                           &n, t.counts.data(), t.bounds.data());
    return r;
}

double model_recfun(const RecfunCall &c)
{
    const int32_t n = c.table.nlevels();
    return model::recfun(c.level, c.valueprod, c.weightprod, &c.table.threshold,
                         c.table.values.data(), c.table.weights.data(), &n,
                         c.table.counts.data(), c.offsets.data(), c.table.bounds.data());
}

const std::vector<RoundingMode> &rounding_modes()
{
    // Built on the first call and shared afterwards, so the returned reference stays usable by
    // later callers.
    static const std::vector<RoundingMode> modes = {
        {FE_TONEAREST, "ToNearest"},
        {FE_DOWNWARD, "Downward"},
        {FE_UPWARD, "Upward"},
        {FE_TOWARDZERO, "TowardZero"},
    };
    return modes;
}
