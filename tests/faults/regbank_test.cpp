// The running daemon while the register table tool is stopped, stalled and
// back again: it goes on, reports each failed exchange, keeps every state log
// record and brings the registers up to date once the tool answers again.
#include <gtest/gtest.h>

#include "faults/plant.h"

using faults::count_of;
using faults::direct_telegram;
using faults::Plant;

namespace {
constexpr unsigned kGreen = 0x04;   // lamp 3 lit: condition 2 "Running"
constexpr unsigned kAllOff = 0x00;  // condition 100 "Stopped"
}  // namespace

TEST(FaultsRegbank, StoppedThenRestartedRegistersCatchUp)
{
    Plant p;
    p.start();
    p.send(direct_telegram(0, kGreen));
    ASSERT_TRUE(p.wait_records(1, 5000)) << p.out();
    ASSERT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == "0 0 1 0 0"; }, 3000)) << p.lamps(0);
    EXPECT_EQ(p.reg(0, kColCondition), 2);
    EXPECT_EQ(p.reg_text(0, kColCondName), "Running");

    // The tool stops; the machine stops meanwhile. Every write fails and is
    // reported, but the record of the telegram is kept.
    p.regbank->stop();
    p.send(direct_telegram(0, kAllOff));
    ASSERT_TRUE(p.wait_records(2, 5000)) << p.out();
    EXPECT_GE(count_of(p.out(), "Not connect\n"), 2);
    EXPECT_TRUE(
        tw_test::wait_until([&] { return count_of(p.err(), tw_test::program("regbank") + " -w 0 -t ") >= 1; }, 3000))
        << p.err();
    EXPECT_TRUE(p.running());

    // The tool is back. The next telegram says the same as the lost one: the
    // registers must show it, although nothing changed since.
    p.regbank->start();
    p.send(direct_telegram(0, kAllOff));
    ASSERT_TRUE(p.wait_records(3, 5000)) << p.out();
    EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == "0 0 0 0 0"; }, 3000)) << p.lamps(0);
    EXPECT_EQ(p.reg(0, kColCondition), 100);
    EXPECT_EQ(p.reg_text(0, kColCondName), "Stopped");
    EXPECT_TRUE(p.running());
}

TEST(FaultsRegbank, StalledToolTimesOutAndIsCaughtUpWhenItAnswersAgain)
{
    // A tool that accepts and never answers: each exchange gives up after its
    // time-out instead of stalling the daemon for good.
    Plant p;
    p.start();
    p.send(direct_telegram(0, kGreen, 60));
    ASSERT_TRUE(p.wait_records(1, 5000)) << p.out();
    ASSERT_TRUE(tw_test::wait_until([&] { return p.reg(0, kColSignal) == 3; }, 3000));

    p.regbank->stop();
    {
        faults::StalledRegbank stalled(p.root.path(fixed::kRegbankSocket));
        ASSERT_TRUE(stalled.ok());
        // The signal level changes; the first exchange of that telegram's
        // analysis runs into the time-out and is reported.
        p.send(direct_telegram(0, kGreen, 95));
        // A telegram of another slot meanwhile is not lost either.
        p.send(direct_telegram(1, kGreen, 60));
        EXPECT_TRUE(tw_test::wait_until([&] { return count_of(p.err(), ": Connection timed out\n") >= 1; }, 8000))
            << p.err();
        EXPECT_TRUE(p.running());
    }
    p.regbank->start();
    ASSERT_TRUE(p.wait_records(3, 30000)) << p.out();

    // Slot 0's next telegram carries the same level as the lost write.
    p.send(direct_telegram(0, kGreen, 95));
    ASSERT_TRUE(p.wait_records(4, 10000));
    EXPECT_TRUE(tw_test::wait_until([&] { return p.reg(0, kColSignal) == 1; }, 3000)) << p.reg(0, kColSignal);
    EXPECT_EQ(p.lamps(0), "0 0 1 0 0");
    EXPECT_EQ(p.reg(0, kColCondition), 2);
    EXPECT_TRUE(p.running());
}

// A write that the tool closes without an answer makes the slot republish
// with its next telegram: values, condition name and colour again, but no
// mail. The low-battery mail that the mail sending took over (column 18 at 2)
// is not composed again while the level stays low.
TEST(FaultsRegbank, WriteClosedUnansweredRepublishesWithoutASecondMail)
{
    Plant p;
    // Lamp 3 of slot 0 lit: a write made only when that lamp lights up.
    const std::string dropped = "-w 1 -t " + std::to_string(RegisterMap[0][kColLamp1 + 2]);
    tw_test::RegbankOptions faulty;
    faulty.args = {"--close-unanswered", dropped};
    p.regbank.reset();
    p.regbank = std::make_unique<tw_test::RegbankServer>(p.journal, faulty);
    p.start();
    const std::string batteryTitle = " -s " + std::to_string(RegisterMap[0][kColMailTitle2]) + "\n";
    auto battery_mails = [&] { return count_of(p.root.read("/journal.txt"), batteryTitle); };

    p.send(direct_telegram(0, kAllOff, 60, 1));
    ASSERT_TRUE(p.wait_records(1, 5000)) << p.out();
    ASSERT_TRUE(tw_test::wait_until([&] { return p.reg(0, kColMailState2) == 1; }, 3000));
    EXPECT_EQ(battery_mails(), 1);
    // The mail sending takes the mail over.
    tw_test::run(tw_test::program("regbank") + " -w 2 -t " + std::to_string(RegisterMap[0][kColMailState2]));

    p.send(direct_telegram(0, kGreen, 60, 1));
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(p.err(), dropped + ": ") == 1; }, 8000)) << p.err();
    for (int i = 0; i < 5; ++i)
        p.send(direct_telegram(0, kGreen, 60, 1));
    ASSERT_TRUE(p.wait_records(7, 10000)) << p.out();

    EXPECT_EQ(p.lamps(0), "0 0 1 0 0");  // the lost write made again
    EXPECT_EQ(p.reg(0, kColCondition), 2);
    EXPECT_EQ(p.reg_text(0, kColCondName), "Running");
    EXPECT_EQ(battery_mails(), 1);
    EXPECT_EQ(p.reg(0, kColMailState2), 2);
    EXPECT_TRUE(p.running());
}

// Before the first cycle end after a start the condition is not known, nor
// are the lamps a sampling telegram does not carry. A republish then writes
// their registers' reset values (condition 99, lamp 0), never the markers
// 255 and 99 of the evaluation memory.
TEST(FaultsRegbank, RepublishBeforeTheFirstCycleEndWritesResetValues)
{
    Plant p;
    // The signal level of slot 0's first telegram is lost.
    const std::string dropped = "-w 3 -t " + std::to_string(RegisterMap[0][kColSignal]);
    tw_test::RegbankOptions faulty;
    faulty.args = {"--close-unanswered", dropped};
    p.regbank.reset();
    p.regbank = std::make_unique<tw_test::RegbankServer>(p.journal, faulty);
    p.start();
    // Sampling, region 1, lamp group 0 (lamp 1st only, no cycle end), battery 3.
    const uint32_t id = faults::sensor_id(0);
    std::vector<uint8_t> data = {0xB2, 0x38};
    data.resize(15, 0x00);
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(id >> shift));
    data.push_back(0x30);
    const auto telegram = link_test::make_packet(kPacketRadioErp1, data, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 60, 0x00});
    p.send(telegram);
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(p.err(), dropped + ": ") == 1; }, 8000)) << p.err();
    ASSERT_TRUE(p.wait_records(1, 8000)) << p.out();
    p.send(telegram);
    ASSERT_TRUE(p.wait_records(2, 8000)) << p.out();
    // The republish is the only write of lamp 5th's register after the start.
    const std::string lamp5 = " -t " + std::to_string(RegisterMap[0][kColLamp1 + 4]) + "\n";
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(p.root.read("/journal.txt"), lamp5) >= 2; }, 5000))
        << p.root.read("/journal.txt");
    EXPECT_TRUE(tw_test::wait_until([&] { return p.reg(0, kColSignal) == 3; }, 3000));
    const std::string journal = p.root.read("/journal.txt");
    EXPECT_EQ(count_of(journal, "-w 255 -t " + std::to_string(RegisterMap[0][kColCondition]) + "\n"), 0) << journal;
    for (int lamp = 0; lamp < 5; ++lamp)
        EXPECT_EQ(count_of(journal, "-w 99 -t " + std::to_string(RegisterMap[0][kColLamp1 + lamp]) + "\n"), 0)
            << journal;
    EXPECT_EQ(p.reg(0, kColCondition), 99);
    EXPECT_EQ(p.lamps(0), "0 0 0 0 0");
    EXPECT_TRUE(p.running());
}
