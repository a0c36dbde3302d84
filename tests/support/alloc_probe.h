// A probe in the global operator new of a test program, to show what the code
// does when memory runs out and how much it asks for at once. Include it in
// one test file of a program only: it defines the replacement functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_probe {

// Threads that set this are never made to fail (the test's own thread).
inline thread_local bool exempt = false;
// Armed: the next allocation of a thread that is not exempt throws
// std::bad_alloc, once; fired tells that it happened.
inline std::atomic<bool> failNext{false};
inline std::atomic<bool> fired{false};
// While tracking, the largest single request is kept.
inline std::atomic<bool> tracking{false};
inline std::atomic<std::size_t> largest{0};

inline void fail_next_of_another_thread()
{
    exempt = true;
    fired = false;
    failNext = true;
}

inline void start_tracking()
{
    largest = 0;
    tracking = true;
}

inline std::size_t stop_tracking()
{
    tracking = false;
    return largest.load();
}

}  // namespace alloc_probe

void* operator new(std::size_t size)
{
    if (alloc_probe::tracking.load(std::memory_order_relaxed)) {
        std::size_t seen = alloc_probe::largest.load(std::memory_order_relaxed);
        while (size > seen && !alloc_probe::largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (alloc_probe::failNext.load(std::memory_order_relaxed) && !alloc_probe::exempt &&
        alloc_probe::failNext.exchange(false)) {
        alloc_probe::fired = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// GCC takes free() after new for a mismatch; here both are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
