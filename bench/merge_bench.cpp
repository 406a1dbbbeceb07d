// Merge's own figures: the binomial's whole tail, dice by exact and by walk products, and how soon merge gives up.
#include "merge_bench.h"
#include "skewed.h"

int main() { return merge_bench::run(skewed(10, 20)); }
