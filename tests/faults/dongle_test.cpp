// The running daemon while the dongle is unplugged and plugged in again: it
// waits quietly, reopens the line, is not identified again and processes
// every telegram that arrived whole.
#include <gtest/gtest.h>

#include "faults/plant.h"

using faults::count_of;
using faults::Plant;

TEST(FaultsDongle, UnpluggedAndBackEveryWholeTelegramCounts)
{
    // Lamp 3 of slot 0 lit, then everything off; slot 1 reports after the outage.
    Plant p;
    p.start_sim(
        "wait-query\n"
        "sleep 300\n"
        "erp1 B2 1D00F000 0412A001 30 60\n"
        "sleep 300\n"
        "print unplugged\n"
        "hangup 1500\n"
        "sleep 3000\n"
        "erp1 B2 1D000000 0412A001 30 60\n"
        "erp1 B2 1D00F000 0412A002 30 60\n"
        "print sent\n");
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(p.sim->out(), "sent") == 1; }, 10000))
        << p.sim->out() << p.root.read("/sim.err");
    ASSERT_TRUE(p.wait_records(3, 10000)) << p.out() << p.err();
    EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == "0 0 0 0 0" && p.lamps(1) == "0 0 1 0 0"; }, 3000))
        << p.lamps(0) << " / " << p.lamps(1);
    EXPECT_EQ(p.reg(0, kColCondition), 100);
    EXPECT_EQ(p.sim->queries(), 1);
    EXPECT_EQ(p.log.count("start proc", LOG_INFO), 1) << p.logged();
    EXPECT_EQ(p.log.count("Serial Open Error"), 0) << p.logged();
    EXPECT_TRUE(p.running());
}

TEST(FaultsDongle, TelegramCutByTheUnplugDoesNotSpoilTheNextOne)
{
    // The line drops halfway through a telegram. The half that arrived can
    // never be completed; the first whole telegram on the new line must not
    // be taken as its rest.
    Plant p;
    p.start_sim(
        "wait-query\n"
        "sleep 300\n"
        "send 55 00 0A 07 01 EB B2 1D 00 F0\n"
        "hangup 1500\n"
        "sleep 3000\n"
        "erp1 B2 1D00F000 0412A001 30 60\n"
        "print sent\n");
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(p.sim->out(), "sent") == 1; }, 10000))
        << p.sim->out() << p.root.read("/sim.err");
    EXPECT_TRUE(p.wait_records(1, 8000)) << p.out() << p.err();
    EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == "0 0 1 0 0"; }, 3000)) << p.lamps(0);
    EXPECT_EQ(p.sim->queries(), 1);
    EXPECT_TRUE(p.running());
}
