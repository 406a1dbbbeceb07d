// Level tables from R: level_table() builds one from items; the layer's table of an R table's arrays, restored, or raw for the walk.
#include "tables.h"

#include <algorithm>

#include "entries.h"

namespace glue {

namespace {

// LevelTable::build on the levels of an R argument, its refusals naming
// `argument`, or `both` where the fault lies in how values and weights
// pair up (their numbers of levels, or of items in the level refused).
tarvolo::LevelTable build_levels(const char *argument, const char *both, const std::vector<Doubles> &values,
                                 const std::vector<Doubles> &weights)
{
    try {
        return tarvolo::LevelTable::build(values, weights);
    } catch (const tarvolo::input_error &e) {
        const std::size_t l = e.level(), i = e.item();
        const bool pairing = values.size() != weights.size() || (l < values.size() && values[l].size != weights[l].size);
        const double *value = l < values.size() && i < values[l].size ? values[l].data + i : nullptr;
        throw refusal_of(pairing ? both : argument, e, value);
    }
}

// The value of the item that a refusal of a table's arrays names, or null.
const double *item_refused(const TableArrays &a, const tarvolo::input_error &e)
{
    if (e.level() >= a.counts.size || e.item() == tarvolo::input_error::npos)
        return nullptr;
    std::size_t at = 0;
    for (std::size_t l = 0; l < e.level(); ++l) {
        if (a.counts.data[l] < 0)
            return nullptr;
        at += static_cast<std::size_t>(a.counts.data[l]);
    }
    return at < a.values.size && e.item() < a.values.size - at ? a.values.data + at + e.item() : nullptr;
}

// The arrays restored as a built table.  Arrays that building does not
// give back are the arrays of no table that level_table() made, as the
// refusal says in R's terms.
tarvolo::LevelTable restored(const TableArrays &a)
{
    try {
        return tarvolo::LevelTable::restore(a.counts, a.values, a.weights, a.bounds);
    } catch (const tarvolo::input_error &e) {
        const std::string other = "its items or its bound are not ";
        if (e.detail().compare(0, other.size(), other) == 0)
            throw refusal_of("'table'",
                             tarvolo::input_error(other + "as level_table() made them: the table is built anew "
                                                          "from its items, which must give the same table",
                                                  e.level(), e.item()),
                             nullptr);
        throw refusal_of("'table'", e, item_refused(a, e));
    }
}

// The arrays as the module takes them, neither sorted nor bounded.
tarvolo::LevelTable raw(const TableArrays &a)
{
    try {
        return tarvolo::LevelTable::raw(std::vector<int32_t>(a.counts.data, a.counts.data + a.counts.size),
                                        std::vector<double>(a.values.data, a.values.data + a.values.size),
                                        std::vector<double>(a.weights.data, a.weights.data + a.weights.size),
                                        std::vector<double>(a.bounds.data, a.bounds.data + a.bounds.size));
    } catch (const tarvolo::input_error &e) {
        throw refusal_of("'table'", e, nullptr);
    }
}

}

tarvolo::LevelTable table_for(tarvolo::Method method, tarvolo::Comparison comparison, const TableArrays &arrays)
{
    const bool walked = method == tarvolo::Method::walk ||
                        (method == tarvolo::Method::automatic && comparison == tarvolo::Comparison::automatic);
    if (!walked)
        return restored(arrays);
    try {
        return restored(arrays);
    } catch (const argument_error &) {
    }
    return raw(arrays);
}

tarvolo::LevelTable table_again(const TableArrays &arrays, bool built) { return built ? restored(arrays) : raw(arrays); }

}

using namespace glue;

// level_table(values, weights): lists of double vectors, one per level.
// Gives list(counts, values, weights, bounds) of the sorted, bounded table.
SEXP tarvolo_level_table(SEXP values, SEXP weights)
{
    const Doubles *v = level_views(values, "values");
    const Doubles *w = level_views(weights, "weights");
    const R_xlen_t nlevels = XLENGTH(values), nweights = XLENGTH(weights);
    double total = 0;
    for (R_xlen_t l = 0; l < nlevels; ++l)
        total += static_cast<double>(v[l].size);
    // A table of more items than int32 offsets locate is refused below
    // before these are written; no vector longer than that is needed.
    const R_xlen_t items = total > 2147483647.0 ? 0 : static_cast<R_xlen_t>(total);
    SEXP counts = PROTECT(Rf_allocVector(INTSXP, nlevels));
    SEXP sorted_values = PROTECT(Rf_allocVector(REALSXP, items));
    SEXP sorted_weights = PROTECT(Rf_allocVector(REALSXP, items));
    SEXP bounds = PROTECT(Rf_allocVector(REALSXP, nlevels));
    const char *names[] = {"counts", "values", "weights", "bounds"};
    const SEXP parts[] = {counts, sorted_values, sorted_weights, bounds};
    SEXP table = PROTECT(named_list(names, parts, 4));
    int *counts_out = INTEGER(counts);
    double *values_out = REAL(sorted_values), *weights_out = REAL(sorted_weights), *bounds_out = REAL(bounds);
    call_layer([&] {
        const tarvolo::LevelTable t =
            build_levels("'values'", "'values' and 'weights'", std::vector<Doubles>(v, v + nlevels),
                         std::vector<Doubles>(w, w + nweights));
        // The vectors are sized for the table that the items make.
        std::copy(t.counts().begin(), t.counts().end(), counts_out);
        std::copy(t.values().begin(), t.values().end(), values_out);
        std::copy(t.weights().begin(), t.weights().end(), weights_out);
        std::copy(t.bounds().begin(), t.bounds().end(), bounds_out);
    });
    UNPROTECT(5);
    return table;
}
