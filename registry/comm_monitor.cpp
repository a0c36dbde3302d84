// The communication monitor: a 180-second countdown per slot, re-armed by every
// telegram and reassignment, counted down once a second by its own thread; an
// expiry withdraws the slot's results.
#include "registry/registry.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon/daemon.h"
#include "lighting/lighting.h"

namespace {

std::mutex commLock;
// All counters start unarmed: a slot without a transmitter must never be
// reported silent. The first load of the transmitter table arms the slots it
// makes monitored (also with -s 1), so a configured transmitter that never
// sends after a start is still reported 180 s later.
std::array<uint8_t, kSlotCount> commCounter{};

std::atomic<bool> commRun{false};
std::thread commThread;
// Only for the one-second sleep, so that term_comm_monitor need not wait it out.
std::mutex sleepLock;
std::condition_variable sleepWake;

void comm_monitor_thread()
{
    print_log(LOG_INFO, "start communication monitoring thread");
    while (commRun) {
        try {
            comm_monitor_pass();
        } catch (...) {
            std::printf("fail: communication monitor pass\n");
        }
        std::unique_lock lock(sleepLock);
        sleepWake.wait_for(lock, std::chrono::seconds(1), [] { return !commRun; });
    }
}

}  // namespace

void init_comm_monitor()
{
    reset_comm_monitor();
    if (commThread.joinable())
        return;  // already running: a second thread would count twice
    commRun = true;
    try {
        commThread = std::thread(comm_monitor_thread);
    } catch (const std::system_error&) {
        commRun = false;
        std::printf("pthread_create error(init_comm_monitor)\n");
    }
}

void notifyCommMonitor(int slot)
{
    const uint8_t s = static_cast<uint8_t>(slot);
    if (s >= kSlotCount) {
        std::printf("[notifyCommMonitor] illegal index:%d\n", s);
        return;
    }
    std::scoped_lock lock(commLock);
    commCounter[s] = kCommTimeoutSeconds;
}

void comm_monitor_pass()
{
    for (int s = 0; s < kSlotCount; ++s) {
        if (transmitterSlots[static_cast<size_t>(s)].monitored.load() == 0)
            continue;
        bool expired = false;
        {
            std::scoped_lock lock(commLock);
            uint8_t& counter = commCounter[static_cast<size_t>(s)];
            if (counter == 0)
                continue;
            expired = --counter == 0;
        }
        // The reaction talks to the register table: never under commLock.
        if (expired)
            handle_comm_timeout(s);
    }
}

uint8_t comm_counter(int slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return 0;
    std::scoped_lock lock(commLock);
    return commCounter[static_cast<size_t>(slot)];
}

void reset_comm_monitor()
{
    std::scoped_lock lock(commLock);
    commCounter.fill(0);
}

void term_comm_monitor()
{
    {
        std::scoped_lock lock(sleepLock);
        commRun = false;
    }
    sleepWake.notify_all();
    if (commThread.joinable()) {
        try {
            commThread.join();
        } catch (const std::system_error&) {
            std::printf("fail: pthread_join error\n");
        }
    }
}
