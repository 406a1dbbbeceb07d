// Level tables from R: built from a table's items, held by R behind an external pointer, restored where one arrives from another process.
#ifndef TARVOLO_R_TABLES_H
#define TARVOLO_R_TABLES_H

#include "tarvolo/scores.hpp"

#include "convert.h"

namespace glue {

// The layer's table of an R table, as level_table() made it:
// list(counts, values, weights, bounds, digest, pointer), the arrays for R
// code to read, the table's digest, and an external pointer to the built
// table, which keeps the very vectors of the arrays it was made with.  A
// table whose arrays are not those vectors any more (changed since) is
// refused, saying what to do, as is a list that is no table.  A pointer
// that arrives from another process (unserialized, its address null) is
// restored once from the arrays, which must be those of the table of the
// digest.  Call it first, before any C++ object of the routine exists:
// it raises R errors.  Refusals name the argument 'table'.
const tarvolo::LevelTable &table_of(SEXP table);

// A table's arrays and digest as a cluster's worker gets them,
// list(counts, values, weights, bounds, digest): the table they were
// taken from, restored, refused with ErrorKind::wire unless it has that
// digest.  In a body of call_layer().
tarvolo::LevelTable table_sent(const TableArrays &arrays, const std::string &digest);

// The digest of an R table, or of the arrays sent: its element "digest".
std::string digest_of(SEXP table);

// The layer's table of an R score table, as score_table() made it (see
// scores.cpp); call it first: it raises R errors.
const tarvolo::ScoreTable &score_table_of(SEXP table);

}

#endif
