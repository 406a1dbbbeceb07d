// A distribution's probabilities, tails and moments from its weights, for the d/p/q functions of R's distribution objects.
#include <algorithm>

#include "convert.h"
#include "entries.h"

using namespace glue;

namespace {

SEXP tails_tag() { return Rf_install("tarvolo_distribution_tails"); }

SEXP vector_of(const std::vector<double> &v)
{
    SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
    std::copy(v.begin(), v.end(), REAL(out));
    return out;
}

}

// distribution_tails(weights, log): the probabilities of a distribution of
// these weights (natural logarithms where log), relative to their total,
// list(total, log_total, pmf, cdf, sf, log_pmf, log_cdf, log_sf), each
// vector by point; cdf P(X <= x), sf P(X > x), each summed from its small
// side.  The call's warnings come as the attribute "warnings".
SEXP tarvolo_distribution_tails(SEXP weights, SEXP log)
{
    const Doubles w = doubles(weights, "weights");
    const bool logs = scalar_int(log, "log") != 0;
    SEXP owner = PROTECT(new_handle<tarvolo::DistributionTails>(tails_tag()));
    Notes notes = {};
    tarvolo::DistributionTails *t = nullptr;
    call_layer([&] {
        t = new tarvolo::DistributionTails(
            tarvolo::distribution_tails(w, logs, [&notes](const tarvolo::Warning &warning) { notes.add(warning); }));
        R_SetExternalPtrAddr(owner, t);
    });
    const char *names[] = {"total", "log_total", "pmf", "cdf", "sf", "log_pmf", "log_cdf", "log_sf"};
    SEXP parts[8];
    parts[0] = PROTECT(Rf_ScalarReal(t->total));
    parts[1] = PROTECT(Rf_ScalarReal(t->log_total));
    const std::vector<double> *vectors[] = {&t->pmf, &t->cdf, &t->sf, &t->log_pmf, &t->log_cdf, &t->log_sf};
    for (int k = 0; k < 6; ++k)
        parts[k + 2] = PROTECT(vector_of(*vectors[k]));
    delete_held<tarvolo::DistributionTails>(owner);
    SEXP result = PROTECT(named_list(names, parts, 8));
    attach_warnings(result, notes);
    UNPROTECT(10);
    return result;
}

// distribution_moments(support, weights, log): c(mean, var) of the
// weights over the support, relative to their total.
SEXP tarvolo_distribution_moments(SEXP support, SEXP weights, SEXP log)
{
    const Doubles x = doubles(support, "support");
    const Doubles w = doubles(weights, "weights");
    const bool logs = scalar_int(log, "log") != 0;
    tarvolo::DistributionMoments m;
    call_layer([&] { m = tarvolo::distribution_moments(x, w, logs); });
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = m.mean;
    REAL(out)[1] = m.var;
    UNPROTECT(1);
    return out;
}
