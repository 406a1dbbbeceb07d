// Test-side access to the library through the platform loader, by name or by ordinal.
#ifndef TARVOLO_TESTS_LIBRARY_H
#define TARVOLO_TESTS_LIBRARY_H

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvolo.h"

struct Api {
    tarvolo_cumsum_fn cumsum;
    tarvolo_sum_fn sum;
    tarvolo_recfun_fn recfun;
    tarvolo_prodrecfunction_fn prodrecfunction;
};

// The published types must be those of the declarations.
static_assert(std::is_same_v<tarvolo_cumsum_fn, decltype(&::cumsum)>);
static_assert(std::is_same_v<tarvolo_sum_fn, decltype(&::sum)>);
static_assert(std::is_same_v<tarvolo_recfun_fn, decltype(&::recfun)>);
static_assert(std::is_same_v<tarvolo_prodrecfunction_fn, decltype(&::prodrecfunction)>);

enum class Lookup { by_name, by_ordinal };

// Every lookup this platform offers: ordinals exist only for the DLL.
std::vector<Lookup> lookups();
std::string lookup_name(Lookup lookup);
inline void PrintTo(Lookup lookup, std::ostream *os) { *os << lookup_name(lookup); }

// One loading of the library (dlopen or LoadLibrary), released on destruction.
class Library {
public:
    Library();
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Resolves all four routines; a routine that cannot be found is null.
    Api api(Lookup lookup) const;

private:
    void *handle_;
};

// The routines of a loading that lasts for the whole test process.
const Api &shared_api(Lookup lookup = Lookup::by_name);

// Runs fn on a new thread whose stack is stack_bytes large, and waits for it.
void run_on_thread(size_t stack_bytes, void (*fn)(void *), void *arg);

template <class F> void run_on_thread(size_t stack_bytes, F &&f)
{
    run_on_thread(
        stack_bytes, [](void *p) { (*static_cast<F *>(p))(); },
        static_cast<void *>(&f));
}

#endif
