// The per-slot analysis thread that waits for work instead of a thread per telegram.
#include "slots/slots.h"

#include <cstdio>
#include <system_error>

SlotWorker::~SlotWorker()
{
    {
        std::scoped_lock lock(lock_);
        stop_ = true;
    }
    handed_.notify_one();
    if (thread_.joinable())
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
    {
        std::scoped_lock lock(lock_);
        work_ = work;
        slot_ = slot;
        pending_ = true;
    }
    handed_.notify_one();
    joinable_ = true;
    return true;
}

bool SlotWorker::join()
{
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id())
        return false;
    std::unique_lock lock(lock_);
    ended_.wait(lock, [this] { return !pending_; });
    joinable_ = false;
    return true;
}

void SlotWorker::run()
{
    std::unique_lock lock(lock_);
    for (;;) {
        handed_.wait(lock, [this] { return pending_ || stop_; });
        if (!pending_)
            return;  // stopping, with nothing left to run
        void (*work)(int) = work_;
        const int slot = slot_;
        lock.unlock();
        // No exception may leave a thread: a stray one would end the whole process.
        try {
            work(slot);
        } catch (...) {
            std::printf("fail: analyze thread(%d)\n", slot);
        }
        lock.lock();
        pending_ = false;
        ended_.notify_all();
    }
}
