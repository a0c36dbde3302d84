// The communication monitor, driven pass by pass (no 180-second sleeps).
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lighting/lighting.h"
#include "registry_fixture.h"
#include "support/test_support.h"

namespace {

class CommMonitor : public RegistryFixture {
protected:
    void SetUp() override
    {
        RegistryFixture::SetUp();
        start_server();
    }
    static void monitor(int slot, uint8_t monitored)
    {
        transmitterSlots[static_cast<size_t>(slot)].monitored = monitored;
    }
    // Marks the slot's results so that a reaction shows: column 8 of slot s
    // becomes 0 and condition_table 100 when the slot is reported silent.
    void mark_results(int slot)
    {
        write_number(RegisterMap[static_cast<size_t>(slot)][kColSignal], 7);
        condition_table[static_cast<size_t>(slot)] = 42;
    }
    bool reacted(int slot)
    {
        return condition_table[static_cast<size_t>(slot)].load() == kCondAllOff &&
               server().number(RegisterMap[static_cast<size_t>(slot)][kColSignal]) == 0;
    }
    static void passes(int n)
    {
        for (int i = 0; i < n; ++i)
            comm_monitor_pass();
    }
};

TEST_F(CommMonitor, AllCountersStartArmed)
{
    for (int s = 0; s < kSlotCount; ++s)
        EXPECT_EQ(comm_counter(s), kCommTimeoutSeconds) << s;
}

TEST_F(CommMonitor, SilentSlotExpiresOnceAtThe180thPass)
{
    tw_test::CaptureStdout out;
    monitor(4, 1);
    notifyCommMonitor(4);
    mark_results(4);
    passes(179);
    EXPECT_EQ(comm_counter(4), 1);
    EXPECT_FALSE(reacted(4));
    passes(1);
    EXPECT_EQ(comm_counter(4), 0);
    EXPECT_TRUE(reacted(4));

    // Expired: skipped until the next telegram re-arms it.
    mark_results(4);
    passes(400);
    EXPECT_FALSE(reacted(4));
    EXPECT_EQ(comm_counter(4), 0);
    notifyCommMonitor(4);
    passes(180);
    EXPECT_TRUE(reacted(4));
    out.take();
}

TEST_F(CommMonitor, RearmedEvery179PassesNeverExpires)
{
    tw_test::CaptureStdout out;
    monitor(2, 1);
    mark_results(2);
    for (int round = 0; round < 5; ++round) {
        notifyCommMonitor(2);
        passes(179);
        ASSERT_EQ(comm_counter(2), 1) << round;
    }
    EXPECT_FALSE(reacted(2));
    out.take();
}

// Slots that are not monitored keep their count; the lead's choice of armed
// counters at start means a slot that a restart with -s 1 made monitored
// without arming it is still reported 180 passes later.
TEST_F(CommMonitor, OnlyMonitoredSlotsCount)
{
    tw_test::CaptureStdout out;
    monitor(1, 0);
    monitor(3, 1);
    monitor(9, 255);  // no line in the table yet: counts as monitored
    mark_results(3);
    passes(100);
    EXPECT_EQ(comm_counter(1), 180);
    EXPECT_EQ(comm_counter(3), 80);
    EXPECT_EQ(comm_counter(9), 80);
    monitor(3, 0);  // made unmonitored while counting: keeps its count
    passes(100);
    EXPECT_EQ(comm_counter(3), 80);
    monitor(3, 1);
    passes(80);
    EXPECT_TRUE(reacted(3));
    out.take();
}

TEST_F(CommMonitor, TwoExpiriesInOnePassInSlotOrder)
{
    tw_test::CaptureStdout out;
    monitor(5, 1);
    monitor(2, 1);
    notifyCommMonitor(5);
    notifyCommMonitor(2);
    const size_t mark = journal_mark();
    passes(180);
    std::vector<int> regs = numbers_written_since(mark);
    ASSERT_FALSE(regs.empty());
    // Slot 2's registers are 320..329, slot 5's 350..359.
    EXPECT_GE(regs.front(), 320);
    EXPECT_LE(regs.front(), 329);
    EXPECT_GE(regs.back(), 350);
    EXPECT_LE(regs.back(), 359);
    out.take();
}

TEST_F(CommMonitor, IllegalIndex)
{
    struct Row {
        const char* legend;
        int slot;
        const char* output;
    };
    const Row rows[] = {
        {"one past the slots", 16, "[notifyCommMonitor] illegal index:16\n"},
        {"taken as an unsigned byte", -1, "[notifyCommMonitor] illegal index:255\n"},
        {"256 is slot 0 as a byte", 256, ""},
    };
    monitor(0, 1);
    passes(1);
    for (const Row& r : rows) {
        tw_test::CaptureStdout out;
        notifyCommMonitor(r.slot);
        EXPECT_EQ(out.take(), r.output) << r.legend;
    }
    EXPECT_EQ(comm_counter(0), 180);
    for (int s = 1; s < kSlotCount; ++s)
        EXPECT_EQ(comm_counter(s), 180) << s;
}

TEST_F(CommMonitor, ThreadCountsUntilStopped)
{
    monitor(6, 1);
    init_comm_monitor();
    EXPECT_TRUE(tw_test::wait_until([] { return comm_counter(6) < kCommTimeoutSeconds; }, 3000));
    term_comm_monitor();
    const uint8_t stopped = comm_counter(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(comm_counter(6), stopped);
}

}  // namespace
