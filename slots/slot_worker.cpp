// The per-slot analysis thread that waits for work instead of a thread per telegram.
#include "slots/slots.h"

#include <climits>
#include <cstdio>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace {

// The handshake lives in one 32-bit word: a bit for a handed analysis, one to
// stop, and one for each side that sleeps on the word, so that a side wakes
// the other with a system call only when it is in fact asleep.
constexpr uint32_t kPending = 1;       // handed and not ended
constexpr uint32_t kStop = 2;          // the worker ends once nothing is pending
constexpr uint32_t kWorkerAsleep = 4;  // the worker sleeps until something is handed
constexpr uint32_t kJoinerAsleep = 8;  // a join() sleeps until the analysis ends

// Sleeps while the word still holds expected; returns at once when it does not.
void sleep_on(std::atomic<uint32_t>& word, uint32_t expected)
{
    // A private futex on the word itself (lock-free, the size of uint32_t).
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake(std::atomic<uint32_t>& word, int count)
{
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

SlotWorker::~SlotWorker()
{
    if (!thread_.joinable())
        return;
    join();  // an analysis handed last runs first
    state_.fetch_or(kStop, std::memory_order_release);
    wake(state_, 1);
    thread_.join();
}

bool SlotWorker::start(void (*work)(int), int slot)
{
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&SlotWorker::run, this);
        } catch (const std::system_error&) {
            return false;
        }
    }
    // Nothing is pending (after join() only), so the worker does not read these now.
    work_ = work;
    slot_ = slot;
    const uint32_t before = state_.exchange(kPending, std::memory_order_acq_rel);
    if ((before & kWorkerAsleep) != 0)
        wake(state_, 1);
    joinable_ = true;
    return true;
}

bool SlotWorker::join()
{
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id())
        return false;
    wait_ended();
    joinable_ = false;
    return true;
}

void SlotWorker::wait_ended()
{
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id())
        return;
    uint32_t s = state_.load(std::memory_order_acquire);
    while ((s & kPending) != 0) {
        // Say that we sleep before sleeping; a changed word is looked at again.
        if ((s & kJoinerAsleep) == 0 && !state_.compare_exchange_weak(s, s | kJoinerAsleep, std::memory_order_acquire))
            continue;
        sleep_on(state_, s | kJoinerAsleep);
        s = state_.load(std::memory_order_acquire);
    }
}

void SlotWorker::run()
{
    for (;;) {
        uint32_t s = state_.load(std::memory_order_acquire);
        if ((s & kPending) != 0) {
            void (*work)(int) = work_;
            const int slot = slot_;
            // No exception may leave a thread: a stray one would end the whole process.
            try {
                work(slot);
            } catch (...) {
                std::printf("fail: analyze thread(%d)\n", slot);
            }
            // The end, with the analysis's writes, is seen by join()'s acquire.
            const uint32_t before = state_.fetch_and(~(kPending | kJoinerAsleep), std::memory_order_acq_rel);
            if ((before & kJoinerAsleep) != 0)
                wake(state_, INT_MAX);
            continue;
        }
        if ((s & kStop) != 0)
            return;
        if ((s & kWorkerAsleep) == 0 && !state_.compare_exchange_weak(s, s | kWorkerAsleep, std::memory_order_acquire))
            continue;
        sleep_on(state_, s | kWorkerAsleep);
    }
}
