// The three-level table from C++, with recfun started below level 0 and sum.
#include <array>
#include <iostream>

#include <tarvolo.h>

int main()
{
    const int32_t nlevels = 3;
    const std::array<int32_t, 3> counts = {2, 2, 2};
    const std::array<double, 6> values = {3, 2, 2, 1, 4, 1};
    const std::array<double, 6> weights = {0.5, 0.5, 0.5, 0.5, 0.25, 0.75};
    const std::array<double, 3> bounds = {0, 8, 4};
    const double threshold = 10;

    std::array<int32_t, 4> offsets;
    cumsum(counts.data(), &nlevels, offsets.data());  // {0, 2, 4, 6}
    // The walk below the level-0 item of value 3 (weight 0.5).
    const double below_first = recfun(1, 3.0, 0.5, &threshold, values.data(), weights.data(),
                                      &nlevels, counts.data(), offsets.data(), bounds.data());
    double total;
    sum(weights.data(), static_cast<int32_t>(weights.size()), &total);

    std::cout << "recfun: " << below_first << ", sum of weights: " << total << '\n';
    return below_first == 0.125 && total == 3.0 ? 0 : 1;
}
