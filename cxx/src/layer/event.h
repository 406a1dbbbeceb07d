// The event a sum is over: its tail and comparison, its thresholds, and what each passes of a built table's products.
#ifndef TARVOLO_CXX_EVENT_H
#define TARVOLO_CXX_EVENT_H

#include <memory>
#include <vector>

#include "layer/exact_product.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

struct Event {
    Tail tail;
    Comparison comparison;
};

// The options with Comparison::automatic made the comparison it stands
// for on this table: exact for a built table, single for a raw one.  Every
// entry point resolves it first, so that the layer below sees single or
// exact only.
Options resolved(const LevelTable &table, const Options &options);

inline Event event_of(const Options &options) { return {options.tail, options.comparison}; }

// A threshold: a double, or, for the exact comparison, an exact product of
// doubles (a combined p-value's observed product), with `value` its
// nearest double.
struct Threshold {
    double value;
    std::shared_ptr<const ExactProduct> exact;
};

std::vector<Threshold> thresholds_of(const std::vector<double> &values);

// What an event passes of a built table's products, which are finite and
// not negative: nothing (a NaN threshold, or none on its side), everything,
// or the products on the threshold's side of `bound`.  Comparing in single
// precision, `bound` is the least double that passes (upper tail) or the
// greatest (lower tail): rounding is monotone, so the products that pass
// are exactly those beyond it.  Comparing exactly, the threshold itself
// decides, and `bound` is its nearest double.
struct Passing {
    enum Kind { nothing, everything, beyond } kind;
    double bound;
};
Passing passing(const Threshold &threshold, const Event &event);

// Whether a product passes: the walk's product p by the single-precision
// test, or the exact product p against the threshold.
inline bool single_passes(double p, float threshold, Tail tail)
{
    const float f = static_cast<float>(p);
    return tail == Tail::upper ? f >= threshold : f <= threshold;
}
bool exact_passes(const ExactProduct &p, const Threshold &threshold, Tail tail);

// Throws input_error where `method` does not answer the event, naming the
// methods that do.
void check_event(Method method, const Event &event);

}

#endif
