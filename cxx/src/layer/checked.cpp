// The module's four routines behind checks that keep every read inside the arrays.
#include <limits>
#include <string>

#include "layer/extents.h"
#include "tarvolo.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace checked {

namespace {

// Each wrapper turns vectors and sized arrays into the bare pointers and int32 counts that the
// global routine of the same name takes. The two that walk a table have its extents checked
// against the arrays' sizes first; the other two need only a length that fits int32. A failed
// check throws input_error before the wrapped routine runs.
int32_t checked_length(std::size_t n, const char *what)
{
    if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw input_error(std::string(what) + " has " + std::to_string(n) +
                          " entries, more than an int32 count holds");
    return static_cast<int32_t>(n);
}

}

double prodrecfunction(double threshold, Doubles values, Doubles weights,
                       const std::vector<int32_t> &counts, Doubles bounds)
{
    const int32_t n = detail::checked_nlevels(counts.size(), "counts");
    // These offsets serve the extent check alone, as the routine called below takes none. The
    // level count is checked before it sizes them.
    std::vector<int32_t> offsets(static_cast<std::size_t>(n) + 1);
    ::cumsum(counts.data(), &n, offsets.data());
    detail::check_walk_extents(counts, offsets.data(), 0, values.size, weights.size, bounds.size);
    double result;
    ::prodrecfunction(&result, &threshold, values.data, weights.data, &n, counts.data(), bounds.data);
    return result;
}

double recfun(int32_t level, double valueprod, double weightprod, double threshold,
              Doubles values, Doubles weights, const std::vector<int32_t> &counts,
              const std::vector<int32_t> &offsets, Doubles bounds)
{
    const int32_t n = detail::checked_nlevels(counts.size(), "counts");
    if (level < 0)
        throw input_error("level " + std::to_string(level) + " is not one of the table's " +
                          std::to_string(n) + " levels");
    // A level too high is passed as the error's level, so that message() can renumber it; a
    // negative one has no size_t form and goes into the text instead.
    if (level >= n)
        throw input_error("not one of the table's " + std::to_string(n) + " levels",
                          static_cast<std::size_t>(level));
    // The extent check gets offsets as a bare pointer and cannot see its length, so this comes
    // first. One entry a level is enough, and a longer vector is accepted.
    if (offsets.size() < counts.size())
        throw input_error("offsets has " + std::to_string(offsets.size()) +
                          " entries but the table has " + std::to_string(n) + " levels");
    detail::check_walk_extents(counts, offsets.data(), level, values.size, weights.size, bounds.size);
    return ::recfun(level, valueprod, weightprod, &threshold, values.data, weights.data, &n,
                    counts.data(), offsets.data(), bounds.data);
}

std::vector<int32_t> cumsum(const std::vector<int32_t> &x)
{
    const int32_t n = checked_length(x.size(), "x");
    std::vector<int32_t> out(x.size() + 1);
    ::cumsum(x.data(), &n, out.data());
    return out;
}

double sum(Doubles x)
{
    double total;
    ::sum(x.data, checked_length(x.size, "x"), &total);
    return total;
}

}

}
