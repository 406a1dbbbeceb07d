// Level offsets (prefix sums of int32 counts) and the array total.
#include "tarvolo.h"

#include "prefix_sums.h"

extern "C" void cumsum(const int32_t *x, const int32_t *n, int32_t *out)
{
    tarvolo::prefix_sums(x, n, out);
}

extern "C" void sum(const double *x, int32_t n, double *out)
{
    *out = 0.0;
    if (n <= 0)
        return;
    // One chain of binary64 additions from +0.0, so an array of -0.0
    // entries totals +0.0 in round-to-nearest, as an empty one does.
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i)
        total = total + x[i];
    *out = total;
}
