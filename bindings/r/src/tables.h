// Level tables from R: built from a table's items, and the layer's table of the arrays that an R table holds.
#ifndef TARVOLO_R_TABLES_H
#define TARVOLO_R_TABLES_H

#include "convert.h"

namespace glue {

// The built table of an R table's arrays, which level_table() made,
// restored from them (LevelTable::restore): the table that level_table()
// made, with the bits of its arrays and a built table's promises (a NaN
// threshold sums to NaN, thresholds the single-precision test cannot
// answer warn).  For the walk, and for the automatic choice with the
// comparison left to the table (prodsum's defaults), arrays that do not
// build to themselves -- changed since level_table() made them -- are
// walked as they stand, a raw table, as the module walks raw arrays, by
// the single-precision test; meet in the middle and merge, which need a
// built table, refuse them, and so does the automatic choice asked to
// compare in a way of its own.  Refusals name the argument 'table'.
tarvolo::LevelTable table_for(tarvolo::Method method, tarvolo::Comparison comparison, const TableArrays &arrays);

// The same table, restored where it was built and raw where not, as a
// worker makes it again from the arrays sent to it.
tarvolo::LevelTable table_again(const TableArrays &arrays, bool built);

}

#endif
