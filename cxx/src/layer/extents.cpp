// Extent checks shared by raw tables and the checked routines.
#include "layer/extents.h"

#include <string>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

int32_t checked_nlevels(std::size_t levels, const char *what)
{
    if (levels == 0)
        throw input_error(std::string(what) + " is empty: a table has at least one level");
    // The limit is one below the largest int32_t, so a table of exactly 2147483646 levels passes
    // and its count plus one still fits.
    if (levels > 2147483646u)
        throw input_error(std::string(what) + " has " + std::to_string(levels) +
                          " levels, more than 2147483646");
    return static_cast<int32_t>(levels);
}

void check_walk_extents(const std::vector<int32_t> &counts, const int32_t *offsets,
                        int32_t level, std::size_t nvalues, std::size_t nweights,
                        std::size_t nbounds)
{
    const std::size_t nlevels = counts.size();
    // With 5 levels, a walk from level 3 needs 5 bounds, while one from level 4, the last, passes
    // with none.
    if (static_cast<std::size_t>(level) + 1 < nlevels && nbounds < nlevels)
        throw input_error("bounds has " + std::to_string(nbounds) + " entries but the table has " +
                          std::to_string(nlevels) + " levels");
    // Stops at the first level without items, so offsets beyond it are not examined.
    for (std::size_t l = static_cast<std::size_t>(level); l < nlevels && counts[l] > 0; ++l) {
        const int64_t first = offsets[l];
        // Added in 64 bits, because an int32_t offset plus a count could overflow 32.
        const int64_t end = first + counts[l];
        const std::string items = "its " + std::to_string(counts[l]) + " items from offset " +
                                  std::to_string(first);
        if (first < 0)
            throw input_error(items + " start before the arrays", l);
        // The end is exclusive: offset 6 with 4 items fits 10 entries exactly. Negative offsets
        // are already rejected, so the cast keeps the value.
        if (static_cast<uint64_t>(end) > nvalues)
            throw input_error(items + " reach past the end of values (" +
                              std::to_string(nvalues) + " entries)", l);
        if (static_cast<uint64_t>(end) > nweights)
            throw input_error(items + " reach past the end of weights (" +
                              std::to_string(nweights) + " entries)", l);
    }
}

}
