// Options that ask for the module's walk, the upper tail by the single-precision test, which built tables no longer take by default.
#ifndef TARVOLO_TESTS_WALK_OPTIONS_H
#define TARVOLO_TESTS_WALK_OPTIONS_H

#include <tarvolo/tarvolo.hpp>

// A built table's defaults are the automatic choice and the exact
// comparison; the tests of the walk, its bits and its plans ask for it.
inline tarvolo::Options walk_options()
{
    tarvolo::Options o;
    o.method = tarvolo::Method::walk;
    o.tail = tarvolo::Tail::upper;
    o.comparison = tarvolo::Comparison::single;
    return o;
}

#endif
