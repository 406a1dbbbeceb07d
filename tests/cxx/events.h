// The four events a sum can be asked for: each tail by each comparison a built table takes.
#ifndef TARVOLO_TESTS_EVENTS_H
#define TARVOLO_TESTS_EVENTS_H

#include <string>

#include <tarvolo/tarvolo.hpp>

struct EventCase {
    tarvolo::Tail tail;
    tarvolo::Comparison comparison;
    const char *name;  // "upper, single" and so on, for messages
};

// The walk answers the first only; meet, merge, the automatic choice and
// the certified bounds answer all four.
inline constexpr EventCase all_events[] = {{tarvolo::Tail::upper, tarvolo::Comparison::single, "upper, single"},
                                           {tarvolo::Tail::lower, tarvolo::Comparison::single, "lower, single"},
                                           {tarvolo::Tail::upper, tarvolo::Comparison::exact, "upper, exact"},
                                           {tarvolo::Tail::lower, tarvolo::Comparison::exact, "lower, exact"}};

// options with the event's tail and comparison.
inline tarvolo::Options with_event(tarvolo::Options options, const EventCase &event)
{
    options.tail = event.tail;
    options.comparison = event.comparison;
    return options;
}

inline const char *method_name(tarvolo::Method method)
{
    switch (method) {
    case tarvolo::Method::walk: return "walk";
    case tarvolo::Method::meet: return "meet";
    case tarvolo::Method::merge: return "merge";
    case tarvolo::Method::automatic: return "auto";
    }
    return "?";
}

#endif
