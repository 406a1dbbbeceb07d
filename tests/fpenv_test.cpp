// The MXCSR control bits across loading, thread start and exit, calls and unloading.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include "tables.h"

namespace {

// Everything in MXCSR but the six exception flags, which any arithmetic
// may raise: flush-to-zero, rounding control, exception masks, DAZ.
unsigned control_bits() { return _mm_getcsr() & ~0x3Fu; }

unsigned control_bits_at_thread_start()
{
    unsigned seen = 0;
    run_on_thread(1 << 20, [&] { seen = control_bits(); });
    return seen;
}

void call_every_routine(const Api &api)
{
    const LevelTable t = {{2, 2, 2}, {3, 2, 2, 1, 4, 1}, {0.5, 0.5, 0.5, 0.5, 0.25, 0.75}, {0, 8, 4}, 10};
    call_prodrecfunction(api, t);
    call_recfun(api, {t, {0, 2, 4, 6}, 1, 3.0, 0.5});
    call_cumsum(api, {1, 2, 3}, 3, {0, 0, 0, 0});
    call_sum(api, {0.1, 0.2, 0.3}, 3, 0.0);
}

class ControlBits : public ::testing::TestWithParam<RoundingMode> {};

TEST_P(ControlBits, UnchangedFromLoadToUnload)
{
    RoundingScope before_loading(GetParam().mode);
    const unsigned caller = control_bits();
    const unsigned thread_start = control_bits_at_thread_start();
    {
        Library library;
        ASSERT_TRUE(library.loaded());
        EXPECT_EQ(control_bits(), caller) << "after loading";

        // A thread start and exit: the loader notifies the module on the
        // new thread, before and after its own code runs.
        EXPECT_EQ(control_bits_at_thread_start(), thread_start) << "on a new thread";
        EXPECT_EQ(control_bits(), caller) << "after a thread came and went";

        for (Lookup lookup : lookups()) {
            const Api api = library.api(lookup);
            for (const RoundingMode &m : rounding_modes()) {
                RoundingScope during_calls(m.mode);
                const unsigned set = control_bits();
                call_every_routine(api);
                EXPECT_EQ(control_bits(), set) << "calls in " << m.name;
            }
        }
        EXPECT_EQ(control_bits(), caller);
    }
    EXPECT_EQ(control_bits(), caller) << "after unloading";
}

INSTANTIATE_TEST_SUITE_P(, ControlBits, ::testing::ValuesIn(rounding_modes()),
                         [](const auto &info) { return std::string(info.param.name); });

}
