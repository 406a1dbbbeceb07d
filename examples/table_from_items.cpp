// Builds a level table from items with the C++ layer and sums it on every core.
#include <iostream>

#include <tarvolo/tarvolo.hpp>

int main()
{
    // One vector of values and one of weights per level, in any order: the
    // layer sorts each level, carries the weights along and sets the bounds.
    const tarvolo::LevelTable table = tarvolo::LevelTable::build(
        {{2, 3}, {1, 2}, {1, 4}},
        {{0.5, 0.5}, {0.5, 0.5}, {0.75, 0.25}});

    // 3*2*4, 3*1*4 and 2*2*4 reach 10, each of weight 0.0625.
    tarvolo::Options options;
    options.threads = 0;  // every processor this process may run on
    const double sum = tarvolo::prodsum(table, 10.0, options);

    // The same combinations by meet in the middle: the lower levels'
    // combinations sorted once instead of a step per combination.
    options.method = tarvolo::Method::meet;
    const double meet = tarvolo::prodsum(table, 10.0, options);

    std::cout << "prodsum: " << sum << " over " << table.nlevels() << " levels, by meet: " << meet << '\n';
    return sum == 0.1875 && meet == 0.1875 ? 0 : 1;
}
