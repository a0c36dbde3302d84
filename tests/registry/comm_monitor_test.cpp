// The communication monitor, driven pass by pass (no 180-second sleeps).
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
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
    // The state of a fresh start of the daemon with -s restart, the table
    // file in place (with a new modification time) or missing.
    void start_fresh(uint8_t restart, const char* table, time_t mtime)
    {
        restartMode = restart;
        reset_transmitter_table();
        reset_slot_state(99);
        for (int s = 0; s < kSlotCount; ++s)
            clear_monitor_flags(s);
        reset_comm_monitor();
        std::remove(root().path(fixed::kMngTransmitter).c_str());
        if (table != nullptr)
            write_table(table, mtime);
    }
    // Slots of which any register was written since the mark.
    std::set<int> slots_written_since(size_t mark) const
    {
        std::set<int> slots;
        for (const std::string& w : journal_since(mark)) {
            const bool number = w.rfind(" -t ") != std::string::npos;
            const int reg = std::stoi(w.substr(w.rfind(' ') + 1));
            for (int s = 0; s < kSlotCount; ++s)
                for (int c = 0; c < kRegisterColumns; ++c) {
                    const bool numberColumn = c < kColFacility || c >= kColMailState1;
                    if (numberColumn == number && RegisterMap[static_cast<size_t>(s)][static_cast<size_t>(c)] == reg)
                        slots.insert(s);
                }
        }
        return slots;
    }
};

// 180 passes after a start exactly the slots that the first load gave a
// transmitter are reported silent (their signal level becomes 0), in both
// restart modes; a slot without a line, or with 9999, keeps its registers.
TEST_F(CommMonitor, AfterAStartOnlyAssignedSlotsAreReportedSilent)
{
    std::string all;
    for (int s = 0; s < kSlotCount; ++s)
        all += std::to_string(s) + "," + std::to_string(s % 4) + ",Machine " + std::to_string(s) + "\n";
    const std::set<int> every = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    struct Row {
        const char* legend;
        const char* table;  // nullptr: no file at the start
        uint8_t restart;
        std::set<int> assigned;
    };
    // clang-format off
    const Row rows[] = {
        {"file missing at start", nullptr, 0, {}},
        {"file missing at start, -s 1", nullptr, 1, {}},
        {"slots 0 and 3 assigned, 5 with 9999, no line for the others", "0,0,A\n3,1,B\n5,9999\n", 0, {0, 3}},
        {"slots 0 and 3 assigned, 5 with 9999, no line for the others, -s 1", "0,0,A\n3,1,B\n5,9999\n", 1, {0, 3}},
        {"all slots assigned", all.c_str(), 0, every},
        {"all slots assigned, -s 1", all.c_str(), 1, every},
    };
    // clang-format on
    time_t mtime = 2000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        start_fresh(r.restart, r.table, ++mtime);
        EXPECT_EQ(load(), r.table != nullptr ? 0 : 255);
        for (int s : r.assigned)
            mark_results(s);
        const size_t mark = journal_mark();
        tw_test::CaptureStdout out;
        passes(179);
        EXPECT_EQ(slots_written_since(mark), std::set<int>{});
        passes(1);
        out.take();
        EXPECT_EQ(slots_written_since(mark), r.assigned);
        for (int s : r.assigned)
            EXPECT_TRUE(reacted(s)) << s;
    }
}

// A slot that a later load assigns is armed by that load, in both restart
// modes, and reported 180 passes after it if its transmitter never sends.
TEST_F(CommMonitor, ASlotAssignedLaterIsArmedByItsLoad)
{
    struct Row {
        const char* legend;
        const char* before;  // nullptr: no file at the start
        const char* after;
        std::set<int> armed;  // by the second load
    };
    // clang-format off
    const Row rows[] = {
        {"a line added for a slot that had none", "0,0,A\n", "0,0,A\n7,2,C\n", {7}},
        {"a transmitter for a slot that had 9999", "0,0,A\n5,9999\n", "0,0,A\n5,1,B\n", {5}},
        {"the file appears after the start", nullptr, "0,0,A\n5,1,B\n", {0, 5}},
    };
    // clang-format on
    time_t mtime = 3000;
    for (uint8_t restart : {0, 1}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.legend) + (restart ? ", -s 1" : ""));
            start_fresh(restart, r.before, ++mtime);
            load();
            tw_test::CaptureStdout out;
            passes(100);
            write_table(r.after, ++mtime);
            EXPECT_EQ(load(), 0);
            for (int s : r.armed) {
                EXPECT_EQ(comm_counter(s), kCommTimeoutSeconds) << s;
                mark_results(s);
            }
            size_t mark = journal_mark();
            passes(179);
            for (int s : slots_written_since(mark))
                EXPECT_EQ(r.armed.count(s), 0U) << "slot " << s << " reported early";
            mark = journal_mark();
            passes(1);
            out.take();
            EXPECT_EQ(slots_written_since(mark), r.armed);
        }
    }
}

// Nothing is armed before a load or a telegram: a monitored slot that was
// never armed is not reported, however long the monitor runs.
TEST_F(CommMonitor, AllCountersStartUnarmed)
{
    for (int s = 0; s < kSlotCount; ++s)
        EXPECT_EQ(comm_counter(s), 0) << s;
    tw_test::CaptureStdout out;
    monitor(4, 1);
    monitor(9, 255);
    mark_results(4);
    mark_results(9);
    passes(200);
    EXPECT_FALSE(reacted(4));
    EXPECT_FALSE(reacted(9));
    out.take();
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

// Slots that are not monitored keep their count.
TEST_F(CommMonitor, OnlyMonitoredSlotsCount)
{
    tw_test::CaptureStdout out;
    monitor(1, 0);
    monitor(3, 1);
    monitor(9, 255);  // unset by the first load: counts as monitored once armed
    for (int s : {1, 3, 9})
        notifyCommMonitor(s);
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
    // clang-format off
    const Row rows[] = {
        {"one past the slots", 16, "[notifyCommMonitor] illegal index:16\n"},
        {"taken as an unsigned byte", -1, "[notifyCommMonitor] illegal index:255\n"},
        {"256 is slot 0 as a byte", 256, ""},
    };
    // clang-format on
    monitor(0, 1);
    notifyCommMonitor(0);
    passes(1);
    for (const Row& r : rows) {
        tw_test::CaptureStdout out;
        notifyCommMonitor(r.slot);
        EXPECT_EQ(out.take(), r.output) << r.legend;
    }
    EXPECT_EQ(comm_counter(0), 180);
    for (int s = 1; s < kSlotCount; ++s)
        EXPECT_EQ(comm_counter(s), 0) << s;
}

TEST_F(CommMonitor, ThreadCountsUntilStopped)
{
    monitor(6, 1);
    init_comm_monitor();
    notifyCommMonitor(6);
    EXPECT_TRUE(tw_test::wait_until([] { return comm_counter(6) < kCommTimeoutSeconds; }, 3000));
    term_comm_monitor();
    const uint8_t stopped = comm_counter(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(comm_counter(6), stopped);
}

}  // namespace
