// The least double that passes the single-precision test against a threshold.
#include "layer/single_precision.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace tarvolo::detail {

Boundary boundary_of(double threshold)
{
    const float t = static_cast<float>(threshold);
    if (std::isnan(t))
        return {Boundary::nothing, 0};
    if (t <= 0)
        return {Boundary::everything, 0};
    // Halfway between t and the binary32 value below it (exact in binary64);
    // whether the halfway point itself rounds up to t depends on t's last
    // bit.  Above FLT_MAX, halfway to 2^128.
    const double below = static_cast<double>(std::nextafter(t, 0.0f));
    const double halfway = std::isinf(t) ? static_cast<double>(FLT_MAX) + 0x1p103
                                         : (below + static_cast<double>(t)) / 2;
    const double least = static_cast<float>(halfway) >= t
                             ? halfway
                             : std::nextafter(halfway, std::numeric_limits<double>::infinity());
    return {Boundary::from, least};
}

}
