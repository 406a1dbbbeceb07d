// Level tables from R: level_table() builds one from items, held behind an external pointer; one that arrives from another process is restored from its arrays once.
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

SEXP table_tag() { return Rf_install("tarvolo_table"); }

// The vectors a table's pointer keeps: those of its arrays.
SEXP kept_vectors(SEXP counts, SEXP values, SEXP weights, SEXP bounds)
{
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(kept, 0, counts);
    SET_VECTOR_ELT(kept, 1, values);
    SET_VECTOR_ELT(kept, 2, weights);
    SET_VECTOR_ELT(kept, 3, bounds);
    UNPROTECT(1);
    return kept;
}

const char *const array_names[] = {"counts", "values", "weights", "bounds"};

[[noreturn]] void refuse_no_table()
{
    Rf_error("'table' must be a level table made by level_table(values, weights): make one from the items");
}

}

const tarvolo::LevelTable &table_of(SEXP table)
{
    if (TYPEOF(table) != VECSXP || !Rf_inherits(table, "tarvolo_table"))
        refuse_no_table();
    SEXP pointer = list_element(table, "pointer");
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != table_tag())
        refuse_no_table();
    SEXP arrays[4];
    for (int k = 0; k < 4; ++k)
        arrays[k] = list_element(table, array_names[k]);
    if (R_ExternalPtrAddr(pointer) != nullptr) {
        const SEXP kept = R_ExternalPtrProtected(pointer);
        for (int k = 0; k < 4; ++k)
            if (TYPEOF(kept) != VECSXP || XLENGTH(kept) != 4 || VECTOR_ELT(kept, k) != arrays[k])
                Rf_error("'table': its %s are not those level_table() made it with: a level table is not changed; "
                         "make a new one from the changed items with level_table(), or walk arrays as they stand "
                         "with prodrecfunction()",
                         array_names[k]);
        return *static_cast<const tarvolo::LevelTable *>(R_ExternalPtrAddr(pointer));
    }
    // Unserialized here: the table restored from the arrays it came with,
    // once, and the pointer kept with them from now on.
    const TableArrays a = table_arrays(table);
    const std::string digest = digest_of(table);
    SEXP kept = PROTECT(kept_vectors(arrays[0], arrays[1], arrays[2], arrays[3]));
    R_RegisterCFinalizer(pointer, delete_held<tarvolo::LevelTable>);
    call_layer([&] {
        tarvolo::LevelTable *restored = new tarvolo::LevelTable(table_sent(a, digest));
        R_SetExternalPtrAddr(pointer, restored);
    });
    R_SetExternalPtrProtected(pointer, kept);
    UNPROTECT(1);
    return *static_cast<const tarvolo::LevelTable *>(R_ExternalPtrAddr(pointer));
}

tarvolo::LevelTable table_sent(const TableArrays &a, const std::string &digest)
{
    try {
        return tarvolo::LevelTable::restore(a.counts, a.values, a.weights, a.bounds, digest);
    } catch (const tarvolo::input_error &e) {
        throw refusal_of("'table'", e, item_refused(a, e));
    }
}

std::string digest_of(SEXP table)
{
    const SEXP digest = list_element(table, "digest");
    if (TYPEOF(digest) != STRSXP || XLENGTH(digest) != 1 || STRING_ELT(digest, 0) == NA_STRING)
        Rf_error("'table' must carry its digest, as level_table() makes it");
    return CHAR(STRING_ELT(digest, 0));
}

}

using namespace glue;

// level_table(values, weights): lists of double vectors, one per level.
// Gives list(counts, values, weights, bounds, digest, pointer) of the
// sorted, bounded table (see table_of()).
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
    SEXP pointer = PROTECT(new_handle<tarvolo::LevelTable>(table_tag()));
    R_SetExternalPtrProtected(pointer, kept_vectors(counts, sorted_values, sorted_weights, bounds));
    int *counts_out = INTEGER(counts);
    double *values_out = REAL(sorted_values), *weights_out = REAL(sorted_weights), *bounds_out = REAL(bounds);
    tarvolo::LevelTable *made = nullptr;
    call_layer([&] {
        made = new tarvolo::LevelTable(build_levels("'values'", "'values' and 'weights'",
                                                    std::vector<Doubles>(v, v + nlevels),
                                                    std::vector<Doubles>(w, w + nweights)));
        R_SetExternalPtrAddr(pointer, made);
        // The vectors are sized for the table that the items make.
        std::copy(made->counts().begin(), made->counts().end(), counts_out);
        std::copy(made->values().begin(), made->values().end(), values_out);
        std::copy(made->weights().begin(), made->weights().end(), weights_out);
        std::copy(made->bounds().begin(), made->bounds().end(), bounds_out);
        // Its identity, which a copy in another process is checked against.
        made->digest();
    });
    SEXP digest = PROTECT(Rf_mkString(made->digest().c_str()));
    const char *names[] = {"counts", "values", "weights", "bounds", "digest", "pointer"};
    const SEXP parts[] = {counts, sorted_values, sorted_weights, bounds, digest, pointer};
    SEXP table = named_list(names, parts, 6);
    UNPROTECT(6);
    return table;
}
