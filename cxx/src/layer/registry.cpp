// The registry of methods: the rows, and the names and events the public API and the hosts read from them.
#include "layer/registry.h"

#include <algorithm>

#include "layer/method.h"

namespace tarvolo::detail {

// Built once, at the first call, and never changed after, so that references and pointers to rows
// stay good and a row's position can serve as an index, as Worker uses it. Three rows hold
// Method::automatic; is_method tells the real one from the two routes.
const std::vector<MethodRow> &registry()
{
    // Wire tags are part of every frame that crosses a process: a method
    // keeps its tag for good, and a new one takes the next number.
    static const std::vector<MethodRow> rows = {
        {"walk", true, Method::walk, "the walk", upper_single, nullptr, false, nullptr, "nothing", nullptr, walk_sums,
         plan_walk, run_walk_batch, 0},
        {"meet", true, Method::meet, "meet in the middle", every_event,
         "its levels are sorted and its bounds hold, on which the meet relies", true, "meet_list_bytes",
         "the lower lists its batches build, the last few used", new_list_cache, meet_sums, plan_meet, run_meet_batch,
         1},
        {"merge", true, Method::merge, "merge", every_event, "its levels are sorted, on which merging relies", true,
         "merge_state_bytes", "nothing", nullptr, merge_sums, plan_merge, run_merge_batch, 2},
        {"bounds", false, Method::automatic, "certified bounds", every_event,
         "its walk sums the combinations of an event, which the bounds bracket", true,
         "bounds_window_bytes", "nothing", nullptr, nullptr, nullptr,
         nullptr, no_wire_tag},
        {"auto", true, Method::automatic, "the automatic choice", every_event, nullptr, false,
         "memory_limit", "nothing", nullptr,
         nullptr, nullptr, nullptr, no_wire_tag},
        // Score tables' plans (scores/plan.cpp): their batches name the
        // method in their body and run on a ScoreWorker.
        {"scores", false, Method::automatic, "a score table's plan", upper_exact | lower_exact, nullptr, true,
         "memory_limit", "nothing", nullptr, nullptr, nullptr, nullptr, 3},
    };
    return rows;
}

// A comparison that is not exact counts as single, so an automatic one must be resolved before it
// comes here, as answers does.
unsigned event_bit(const Event &event)
{
    const bool exact = event.comparison == Comparison::exact;
    return event.tail == Tail::upper ? (exact ? upper_exact : upper_single) : (exact ? lower_exact : lower_single);
}

const MethodRow &row_of(Method method)
{
    // Without the is_method test, Method::automatic would find the bounds, whose row stands before
    // auto's.
    for (const MethodRow &row : registry())
        if (row.is_method && row.method == method)
            return row;
    throw input_error("no method has the value " + std::to_string(static_cast<int>(method)));
}

const MethodRow *row_tagged(uint64_t tag)
{
    // Rows without batches share no_wire_tag, so it is excluded first: a frame whose method word
    // is all ones would otherwise match the bounds.
    for (const MethodRow &row : registry())
        if (row.wire_tag != no_wire_tag && row.wire_tag == tag)
            return &row;
    return nullptr;
}

// The methods' names are passed over, so "walk" throws here. An unknown name is a logic_error, not
// an input_error: it counts as a mistake of the calling code, not of the user's input.
const MethodRow &route_row(const char *name)
{
    for (const MethodRow &row : registry())
        if (!row.is_method && std::string(row.name) == name)
            return row;
    throw std::logic_error(std::string("no route is named ") + name);
}

namespace {

// "the upper tail by the single-precision test", "the lower tail compared exactly".
std::string event_words(unsigned bit)
{
    // Expects a single bit: upper_exact, 2, is in the first mask and not in the second, which
    // gives the upper tail compared exactly.
    const bool upper = bit & (upper_single | upper_exact), single = bit & (upper_single | lower_single);
    return std::string(upper ? "the upper tail" : "the lower tail") +
           (single ? " by the single-precision test" : " compared exactly");
}

// "a, b and c".
std::string listed(const std::vector<std::string> &words, const std::string &last)
{
    std::string out;
    // The first word gets no separator and the final one gets `last`, so two words are joined by
    // `last` alone.
    for (std::size_t k = 0; k < words.size(); ++k)
        out += (k == 0 ? "" : k + 1 == words.size() ? last : ", ") + words[k];
    return out;
}

}

// Returns quietly where the row has the event's bit; the rest only builds the message. For the
// walk, which has upper_single alone, a lower event lacks "the lower tail", while the upper tail
// compared exactly lacks "the exact comparison".
void check_answers(const MethodRow &row, const Event &event)
{
    const unsigned bit = event_bit(event);
    if (row.events & bit)
        return;
    std::vector<std::string> answers, others;
    // Visits bits 1, 2, 4 and 8, and stops at 16, above every_event.
    for (unsigned b = 1; b <= every_event; b <<= 1)
        if (row.events & b)
            answers.push_back(event_words(b));
    // Only rows with sums of their own are suggested, which leaves out the bounds, the automatic
    // choice and the score tables' plans.
    for (const MethodRow &other : registry())
        if (other.sums && (other.events & bit))
            others.push_back(other.title);
    // What the event asks that the method lacks: its tail, where the
    // method answers no event of that tail, else its comparison.
    const unsigned same_tail = event.tail == Tail::upper ? upper_single | upper_exact : lower_single | lower_exact;
    const std::string lacking = (row.events & same_tail) == 0 ? (event.tail == Tail::upper ? "the upper tail" : "the lower tail")
                                : event.comparison == Comparison::exact ? "the exact comparison"
                                                                        : "the single-precision test";
    throw input_error(std::string(row.title) + " answers " + listed(answers, " and ") + " only: " + lacking +
                      " is answered by " + listed(others, " and by "));
}

void check_takes(const MethodRow &row, const LevelTable &table, const char *what)
{
    // needs_built is both the condition and the end of the message, so its text must read on after
    // "no promise that".
    if (row.needs_built && !table.built())
        throw input_error(std::string(what) + " takes built tables only: a raw table carries no promise that " + row.needs_built);
}

}

namespace tarvolo {

namespace {

template <typename T>
struct Named {
    T value;
    const char *name;
};

const Named<Tail> tail_names[] = {{Tail::upper, "upper"}, {Tail::lower, "lower"}};
// The automatic comparison must stay last: comparisons() takes the first two entries, while
// name_of searches all three.
const Named<Comparison> comparison_names[] = {
    {Comparison::single, "single"}, {Comparison::exact, "exact"}, {Comparison::automatic, "auto"}};

// Takes the first `count` entries, so count must not exceed the array's length.
template <typename T, std::size_t N>
std::vector<T> values_of(const Named<T> (&names)[N], std::size_t count)
{
    std::vector<T> out;
    for (std::size_t k = 0; k < count; ++k)
        out.push_back(names[k].value);
    return out;
}

template <typename T, std::size_t N>
const char *name_in(const Named<T> (&names)[N], T value)
{
    for (const Named<T> &n : names)
        if (n.value == value)
            return n.name;
    // Reached by a value outside the table, such as an integer cast to the enum; callers get a
    // printable string, not a null.
    return "unknown";
}

// "must be 'a', 'b' or 'c'".
std::string choices(const std::vector<std::string> &names)
{
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k)
        out += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + ("\"" + names[k] + "\"");
    return out;
}

// Finds a value by comparing the name with name_of each one, so reading and printing share one
// spelling. The names gathered on the way serve the message: a wrong tail is told it must be
// "upper" or "lower".
template <typename T>
T named(const std::vector<T> &values, const std::string &name, const char *what)
{
    std::vector<std::string> names;
    for (T v : values) {
        if (name == name_of(v))
            return v;
        names.push_back(name_of(v));
    }
    throw input_error(std::string(what) + " must be " + choices(names) + ", not \"" + name + "\"");
}

}

const std::vector<Method> &methods()
{
    static const std::vector<Method> out = [] {
        std::vector<Method> m;
        // The automatic choice is skipped in the loop and added after it, so that it comes last
        // wherever its row stands: walk, meet, merge, automatic.
        for (const detail::MethodRow &row : detail::registry())
            if (row.is_method && row.method != Method::automatic)
                m.push_back(row.method);
        m.push_back(Method::automatic);
        return m;
    }();
    return out;
}

const std::vector<Tail> &tails()
{
    static const std::vector<Tail> out = values_of(tail_names, 2);
    return out;
}

const std::vector<Comparison> &comparisons()
{
    static const std::vector<Comparison> out = values_of(comparison_names, 2);
    return out;
}

const char *name_of(Method method) { return detail::row_of(method).name; }
const char *name_of(Tail tail) { return name_in(tail_names, tail); }
const char *name_of(Comparison comparison) { return name_in(comparison_names, comparison); }

// Accepts "auto" but neither "bounds" nor "scores", which methods() does not list.
Method method_named(const std::string &name) { return named(methods(), name, "method"); }
Tail tail_named(const std::string &name) { return named(tails(), name, "tail"); }
Comparison comparison_named(const std::string &name) { return named(comparisons(), name, "comparison"); }

// True for the automatic choice as well, whose row names an option, and false for the walk.
bool takes_memory_limit(Method method) { return detail::row_of(method).memory_option != nullptr; }

bool answers(Method method, Tail tail, Comparison comparison)
{
    // An automatic comparison is judged as exact, so the walk, which has only the single-precision
    // upper tail, answers false for it.
    const Comparison resolved = comparison == Comparison::automatic ? Comparison::exact : comparison;
    return (detail::row_of(method).events & detail::event_bit({tail, resolved})) != 0;
}

}
