// The module's routines on arrays as given, their extents checked by the layer before they run.
#include "convert.h"
#include "entries.h"

using namespace glue;

// prodrecfunction(threshold, values, weights, counts, bounds).
SEXP tarvolo_prodrecfunction(SEXP threshold, SEXP values, SEXP weights, SEXP counts, SEXP bounds)
{
    const double t = scalar_double(threshold, "threshold");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Int32s c = int32s(counts, "counts");
    const Doubles b = doubles(bounds, "bounds");
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
    double *out = REAL(result);
    call_layer([&] {
        *out = tarvolo::checked::prodrecfunction(t, v, w, std::vector<int32_t>(c.data, c.data + c.size), b);
    });
    UNPROTECT(1);
    return result;
}

// recfun(level, valueprod, weightprod, threshold, values, weights, counts,
// offsets, bounds), with level counted from 0, as the layer takes it.
SEXP tarvolo_recfun(SEXP level, SEXP valueprod, SEXP weightprod, SEXP threshold, SEXP values, SEXP weights,
                    SEXP counts, SEXP offsets, SEXP bounds)
{
    const int l = scalar_int(level, "level");
    const double vp = scalar_double(valueprod, "valueprod");
    const double wp = scalar_double(weightprod, "weightprod");
    const double t = scalar_double(threshold, "threshold");
    const Doubles v = doubles(values, "values"), w = doubles(weights, "weights");
    const Int32s c = int32s(counts, "counts"), o = int32s(offsets, "offsets");
    const Doubles b = doubles(bounds, "bounds");
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
    double *out = REAL(result);
    call_layer([&] {
        *out = tarvolo::checked::recfun(l, vp, wp, t, v, w, std::vector<int32_t>(c.data, c.data + c.size),
                                        std::vector<int32_t>(o.data, o.data + o.size), b);
    });
    UNPROTECT(1);
    return result;
}
