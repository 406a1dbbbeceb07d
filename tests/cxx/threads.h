// The threads of this process, for tests that check a walk leaves none behind.
#ifndef TARVOLO_TESTS_CXX_THREADS_H
#define TARVOLO_TESTS_CXX_THREADS_H

#include <chrono>
#include <cstddef>
#include <thread>

#ifdef __linux__
#include <filesystem>
#endif

// The threads of this process, where the platform shows them (0 elsewhere).
inline std::size_t threads_running()
{
#ifdef __linux__
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
#else
    return 0;
#endif
}

// The threads of this process once threads that have just been joined have
// left /proc: the count, once it has not changed for 100 ms (at most ten
// seconds), to count before a call whose threads must all end.  A joined
// thread still listed would otherwise be counted as one the process keeps.
inline std::size_t settled_threads()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = threads_running();
    for (int unchanged = 0; unchanged < 10 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t next = threads_running();
        unchanged = next == now ? unchanged + 1 : 0;
        now = next;
    }
    return now;
}

// The threads of this process once those above `before` have had up to ten
// seconds to end: a thread that has been joined can still be listed in
// /proc a moment after its join has returned.
inline std::size_t threads_left_over(std::size_t before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = threads_running();
    while (now > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = threads_running();
    }
    return now;
}

#endif
