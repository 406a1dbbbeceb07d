// The event a sum is over: its tail and comparison, its thresholds, and what each passes of a built table's products.
#ifndef TARVOLO_CXX_EVENT_H
#define TARVOLO_CXX_EVENT_H

#include <memory>
#include <vector>

#include "layer/bytes.h"
#include "layer/exact_product.h"
#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

struct Event {
    Tail tail;
    Comparison comparison;
};

// The event of options that the call front has resolved (layer/front.h):
// its comparison single or exact.
inline Event event_of(const Options &options) { return {options.tail, options.comparison}; }

// The event as batches carry it: a word for the tail (0 upper, 1 lower)
// and one for the comparison (0 single, 1 exact); read back, anything
// else is refused.
void write_event(ByteWriter &out, const Event &event);
Event read_event(ByteReader &in);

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

// Whether the exact product p passes the threshold.
bool exact_passes(const ExactProduct &p, const Threshold &threshold, Tail tail);

}

#endif
