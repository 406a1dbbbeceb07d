/* Sums the qualifying combinations of a three-level table with tarvolo. */
#include <stdio.h>

#include <tarvolo.h>

int main(void)
{
    /* Three levels of two items each, every level sorted by value; bounds[l]
     * bounds the value product of levels l..2: 2 * 4 = 8 and 4. */
    const int32_t nlevels = 3, counts[] = {2, 2, 2};
    const double values[] = {3, 2, /**/ 2, 1, /**/ 4, 1};
    const double weights[] = {0.5, 0.5, /**/ 0.5, 0.5, /**/ 0.25, 0.75};
    const double bounds[] = {0, 8, 4};
    const double threshold = 10;
    double result;

    /* 3*2*4, 3*1*4 and 2*2*4 reach 10, each of weight 0.0625. */
    prodrecfunction(&result, &threshold, values, weights, &nlevels, counts, bounds);
    printf("prodrecfunction: %g\n", result);
    return result == 0.1875 ? 0 : 1;
}
