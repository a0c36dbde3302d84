// Tests of the slots' shared state on its own: monitor-flag events, the learned
// ID list, facility names and the evaluation memory reset.
#include "slots/slots.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(MonitorFlags, EventOfEachSettingAfterThePrevious)
{
    // Legend: previous setting (kFlagNotSet: none since a clear), new flag,
    // the event the CSV manager takes (0 none, 1 monitoring begins, 2 ends or
    // stays off, 3 stays on).
    struct Row {
        const char* legend;
        uint8_t previous;
        uint8_t flag;
        uint8_t event;
    };
    // clang-format off
    const Row rows[] = {
        {"first setting, on", kFlagNotSet, 1, 0},
        {"first setting, off", kFlagNotSet, 0, 0},
        {"off to on", 0, 1, 1},
        {"on to off", 1, 0, 2},
        {"on again", 1, 1, 3},
        {"off again", 0, 0, 2},
    };
    // clang-format on
    tw_test::CaptureStdout quiet;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        reset_monitor_flags();
        if (r.previous != kFlagNotSet)
            set_monitor_flag(4, r.previous);
        take_monitor_flag_event(4);
        set_monitor_flag(4, r.flag);
        EXPECT_EQ(get_monitor_flag(4), r.flag);
        EXPECT_EQ(take_monitor_flag_event(4), r.event);
        EXPECT_EQ(take_monitor_flag_event(4), 0);  // taken once
        EXPECT_EQ(last_monitor_flag_event(4), r.event);
        EXPECT_EQ(get_monitor_flag(5), kFlagNotSet);  // other slots untouched
    }
    clear_monitor_flags(4);
    EXPECT_EQ(get_monitor_flag(4), kFlagNotSet);
    // Outside 0..15 nothing is stored and nothing is read.
    set_monitor_flag(16, 1);
    EXPECT_EQ(get_monitor_flag(16), kFlagNotSet);
    EXPECT_EQ(take_monitor_flag_event(-1), 0);
    reset_monitor_flags();
}

TEST(MonitorFlags, SyncMakesTheCurrentFlagThePrevious)
{
    tw_test::CaptureStdout quiet;
    reset_monitor_flags();
    set_monitor_flag(2, 1);
    clear_monitor_flags(2);  // flag and previous not set
    set_monitor_flag(2, 1);  // a first setting again: no event
    EXPECT_EQ(take_monitor_flag_event(2), 0);
    sync_monitor_flags();
    set_monitor_flag(2, 0);
    EXPECT_EQ(take_monitor_flag_event(2), 2);
    reset_monitor_flags();
}

TEST(OriginatorList, IndexesKeepTheirIdsAndOutsideIsRefused)
{
    originator_list_clear();
    EXPECT_EQ(originator_count(), 0);
    uint32_t id = 7;
    EXPECT_FALSE(originator_at(0, id));
    EXPECT_EQ(id, 7u);
    ASSERT_TRUE(originator_append(0x0412A3F5));
    ASSERT_TRUE(originator_append(0xFFFFFFFF));
    EXPECT_EQ(originator_count(), 2);
    EXPECT_TRUE(originator_at(1, id));
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_TRUE(originator_at(0, id));
    EXPECT_EQ(id, 0x0412A3F5u);
    EXPECT_FALSE(originator_at(2, id));
    EXPECT_FALSE(originator_at(-1, id));
    EXPECT_TRUE(originator_listed(0xFFFFFFFF));
    EXPECT_FALSE(originator_listed(0x0412A3F6));
    originator_list_clear();
    EXPECT_EQ(originator_count(), 0);
    EXPECT_FALSE(originator_listed(0x0412A3F5));
}

TEST(FacilityNames, CopiesPerSlotAndNoneOutside)
{
    set_facility_name(3, "Press A");
    set_facility_name(16, "nowhere");
    set_facility_name(-1, "nowhere");
    EXPECT_EQ(facility_name(3), "Press A");
    EXPECT_EQ(facility_name(4), "");
    EXPECT_EQ(facility_name(16), "");
    EXPECT_EQ(facility_name(-1), "");
    set_facility_name(3, "");
    EXPECT_EQ(facility_name(3), "");
}

TEST(EvalMemory, ResetOfOneSlotOrAll)
{
    for (int slot : {1, 2}) {
        lampStates[slot][0].store(1);
        batteryLevel[slot].store(3);
        signalLevel[slot].store(2);
        condIndex[slot].store(4);
        mark_results_unpublished(slot);
    }
    reset_eval_memory(1);
    EXPECT_EQ(lampStates[1][0].load(), kNoState);
    EXPECT_EQ(batteryLevel[1].load(), kNoneYet);
    EXPECT_EQ(signalLevel[1].load(), kNoneYet);
    EXPECT_EQ(condIndex[1].load(), kNoneYet);
    EXPECT_FALSE(take_results_unpublished(1));
    EXPECT_EQ(condIndex[2].load(), 4);  // the other slot keeps its memory
    EXPECT_TRUE(take_results_unpublished(2));
    EXPECT_FALSE(take_results_unpublished(2));  // taken once

    reset_eval_memory(99);  // above 15: all slots
    EXPECT_EQ(lampStates[2][0].load(), kNoState);
    EXPECT_EQ(condIndex[2].load(), kNoneYet);
}

TEST(GraphCopies, StoredAndPrintedOnlyForSlots)
{
    reset_eval_memory(5);
    tw_test::CaptureStdout out;
    lampStates[5][0].store(1);
    lampStates[5][4].store(3);
    set_light_cond(5);
    set_condition_table(5, 7);
    set_condition_table(16, 7);
    set_light_cond(16);
    EXPECT_EQ(out.take(), "light_cond[5]=1,99,99,99,3\ncondition_table[5]=7\n");
    EXPECT_EQ(light_cond[5][4].load(), 3);
    EXPECT_EQ(condition_table[5].load(), 7);
    reset_eval_memory(5);
}

}  // namespace
