// Tests of the evaluation of one telegram against our regbank server: header
// checks, cycle ends, condition publication, alert mails and the silence reaction.
#include "lighting/lighting.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registers/registers.h"
#include "slots/slots.h"
#include "support/test_support.h"

namespace {

using tw_test::lines_of;

std::string nreg(int slot, int column)
{
    return std::to_string(RegisterMap[slot][column]);
}

class Evaluate : public ::testing::Test {
protected:
    static constexpr int kSlot = 4;  // directory 05

    void SetUp() override
    {
        root_.write("/tmp/addin/file/05/SamplingThresh.txt", "6\n6\n6\n6\n6\n");
        reset_eval_memory(kSlot);
        set_facility_name(kSlot, "Press 7");
    }
    void TearDown() override
    {
        auto& ts = transmitterSlots[kSlot];
        ts.dataPayload.clear();
        ts.payloadLength = 0;
        set_facility_name(kSlot, "");
    }

    // Stores a telegram in the slot as the receive thread does: a copy of at
    // least 26 bytes, zero beyond the carried bytes.
    void telegram(uint8_t header, const std::vector<uint8_t>& data, int carried = -1, int32_t dbm = 60)
    {
        auto& ts = transmitterSlots[kSlot];
        ts.dataPayload.assign(26, 0);
        ts.dataPayload[0] = header;
        for (std::size_t i = 0; i < data.size() && i + 1 < 26; ++i)
            ts.dataPayload[i + 1] = data[i];
        ts.payloadLength = static_cast<uint16_t>(carried < 0 ? 26 : carried);
        ts.dbm = dbm;
    }
    // A direct-mode telegram: one sample per lamp (0 or 15) and a battery level.
    void direct(const std::array<int, 5>& lit, int battery = 3, int32_t dbm = 60)
    {
        auto s = [&](int i) { return static_cast<uint8_t>(lit[i] ? 0xF : 0x0); };
        telegram(static_cast<uint8_t>(0x05 | (battery << 3)),
                 {static_cast<uint8_t>(s(0) << 4 | s(1)), static_cast<uint8_t>(s(2) << 4 | s(3)),
                  static_cast<uint8_t>(s(4) << 4)},
                 4, dbm);
    }
    int eval(std::string* output = nullptr)
    {
        tw_test::CaptureStdout out;
        int flags = eval_light_state(kSlot, values_);
        std::string text = out.take();
        if (output != nullptr)
            *output = text;
        return flags;
    }
    // Journal lines written since the last call.
    std::vector<std::string> writes()
    {
        std::vector<std::string> all = lines_of(root_.read("/tmp/journal"));
        std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    tw_test::TempRoot root_;
    tw_test::RegbankServer server_{root_.path("/tmp/journal")};
    EvalValues values_{};
    std::size_t seen_ = 0;
};

TEST_F(Evaluate, IllegalRegionStoresBatteryWithoutWrites)
{
    telegram(0x65, {});
    std::string out;
    EXPECT_EQ(eval(&out), -1);
    EXPECT_EQ(out, "illegal rcv region(65,03)\n");
    EXPECT_EQ(batteryLevel[kSlot].load(), 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Evaluate, UnknownGroupIsRejectedSilently)
{
    for (uint8_t header : {0x03, 0x04, 0x06, 0x27}) {
        telegram(header, {0xFF, 0xFF});
        std::string out;
        EXPECT_EQ(eval(&out), -1) << int(header);
        EXPECT_EQ(out, "") << int(header);
    }
    EXPECT_EQ(lampStates[kSlot][0].load(), kNoState);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Evaluate, HeaderDecidesLampsAndCycleEnd)
{
    // Each lamp on gives its own condition, the lower lamp first: the
    // condition after a telegram tells which lamps it carried, and a cycle
    // end shows as a condition other than "none yet" (255).
    root_.write("/tmp/addin/file/05/StateAssignMng.txt",
                "1,#FF3000,1,11,0,0,1\n2,#FF3000,1,12,0,0,2\n3,#FF3000,1,13,0,0,3\n"
                "4,#FF3000,1,14,0,0,4\n5,#FF3000,1,15,0,0,5\n");
    struct Row {
        const char* legend;
        uint8_t header;
        int carried;  // payload bytes the telegram brought
        bool rejected;
        const char* lamps;  // states afterwards, all samples lit
        int condition;      // 255: no cycle end
    };
    // clang-format off
    const Row rows[] = {
        {"region 1 group 4: lamp 5th, cycle end (ERP1, data length 20)", 0x24, 14, false, "99 99 99 99 1", 15},
        {"region 2 group 4: lamp 5th, cycle end", 0x44, 14, false, "99 99 99 99 1", 15},
        {"region 2 group 4, battery 3: lamp 5th, cycle end", 0x5C, 14, false, "99 99 99 99 1", 15},
        {"region 1 group 3: lamp 4th, no cycle end", 0x23, 14, false, "99 99 99 1 99", 255},
        {"region 2 group 3: lamp 4th, no cycle end", 0x43, 14, false, "99 99 99 1 99", 255},
        {"region 1 group 3 with evalNow: cycle end", 0xA3, 14, false, "99 99 99 1 99", 14},
        {"region 2 group 0: lamp 1st, no cycle end", 0x40, 14, false, "1 99 99 99 99", 255},
        {"region 1 direct mode: all lamps, cycle end", 0x25, 4, false, "1 1 1 1 1", 11},
        {"region 2 direct mode: all lamps, cycle end", 0x45, 4, false, "1 1 1 1 1", 11},
        {"region 1 group 6: rejected", 0x26, 14, true, "99 99 99 99 99", 255},
        {"region 2 group 7: rejected", 0x47, 14, true, "99 99 99 99 99", 255},
        {"region 2 group 4 one byte short: rejected", 0x44, 13, true, "99 99 99 99 99", 255},
        {"region 0 group 2: lamp 5th, cycle end", 0x02, 14, false, "99 99 99 99 1", 15},
        {"region 0 group 1: lamps 3rd and 4th, no cycle end", 0x01, 26, false, "99 99 1 1 99", 255},
        {"region 0 group 1 with evalNow: cycle end", 0x81, 26, false, "99 99 1 1 99", 13},
        {"region 0 direct mode: cycle end", 0x05, 4, false, "1 1 1 1 1", 11},
        {"region 0 group 4: rejected", 0x04, 26, true, "99 99 99 99 99", 255},
        {"region 0 group 3 with evalNow: rejected", 0x83, 26, true, "99 99 99 99 99", 255},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        reset_eval_memory(kSlot);
        telegram(r.header, std::vector<uint8_t>(25, 0xFF), r.carried);
        const int flags = eval();
        EXPECT_EQ(flags < 0, r.rejected) << flags;
        std::string lamps;
        for (int i = 0; i < 5; ++i) {
            if (i > 0)
                lamps += ' ';
            lamps += std::to_string(lampStates[kSlot][i].load());
        }
        EXPECT_EQ(lamps, r.lamps);
        EXPECT_EQ(condIndex[kSlot].load(), r.condition);
        EXPECT_EQ(batteryLevel[kSlot].load(), (r.header >> 3) & 0x03);
    }
}

TEST_F(Evaluate, ShortPayloadIsRejectedWithOneLine)
{
    // Two lamps need 26 bytes; an ERP1 telegram of data length 20 carries 14.
    std::vector<uint8_t> lit(25, 0xFF);
    telegram(0x00, lit, 14);
    std::string out;
    EXPECT_EQ(eval(&out), -1);
    EXPECT_EQ(out, "short payload(00): 14 of 26 bytes\n");
    EXPECT_EQ(lampStates[kSlot][0].load(), kNoState);
    EXPECT_EQ(lampStates[kSlot][1].load(), kNoState);
    EXPECT_TRUE(writes().empty());

    // The copy itself shorter than the claimed length: never read past it.
    auto& ts = transmitterSlots[kSlot];
    ts.dataPayload.assign(3, 0x05);
    ts.payloadLength = 26;
    EXPECT_EQ(eval(&out), -1);
    EXPECT_EQ(out, "short payload(05): 3 of 4 bytes\n");
}

TEST_F(Evaluate, CycleEndsDecideTheCondition)
{
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#00E000,1,2,0,0,1\n2,#FFFF00,1,3,0,0,2\n");
    root_.write("/tmp/addin/file/ConditionName.txt", "2,Running\n3,Setup\n");
    std::vector<uint8_t> lamp1On(25, 0);  // samples 1-25 lit, 26-50 dark
    for (int i = 0; i < 12; ++i)
        lamp1On[i] = 0xFF;
    lamp1On[12] = 0xF0;

    // 0x00: lamps 1st and 2nd, no cycle end.
    telegram(0x00, lamp1On);
    EXPECT_EQ(eval(), 0x40 | 0x20 | 0x02 | 0x01);
    EXPECT_EQ(condIndex[kSlot].load(), kNoneYet);
    EXPECT_EQ(values_[0], kNoneYet);
    EXPECT_EQ(values_[1], 1);
    EXPECT_EQ(values_[2], 0);
    EXPECT_EQ(light_cond[kSlot][0].load(), 1);
    EXPECT_TRUE(writes().empty());

    // 0x02: lamp 5th, the cycle ends: lamp 1st on gives condition 2.
    telegram(0x02, std::vector<uint8_t>(25, 0));
    std::string out;
    EXPECT_EQ(eval(&out), 0x80 | 0x04);
    EXPECT_EQ(values_[0], 2);
    EXPECT_EQ(condition_table[kSlot].load(), 2);
    EXPECT_NE(out.find("condition_table[4]=2\n"), std::string::npos);
    std::vector<std::string> expected = {"-w Running -s " + nreg(kSlot, kColCondName),
                                         "-w #00E000 -s " + nreg(kSlot, kColColor)};
    EXPECT_EQ(writes(), expected);

    // 0x80: evalNow closes the cycle on lamps 1st and 2nd: 1st off, 2nd on gives 3.
    std::vector<uint8_t> lamp2On(25, 0);
    lamp2On[12] = 0x0F;
    for (int i = 13; i < 25; ++i)
        lamp2On[i] = 0xFF;
    telegram(0x80, lamp2On);
    EXPECT_EQ(eval(), 0x80 | 0x40 | 0x20);
    EXPECT_EQ(condIndex[kSlot].load(), 3);
    expected = {"-w Setup -s " + nreg(kSlot, kColCondName), "-w #FFFF00 -s " + nreg(kSlot, kColColor)};
    EXPECT_EQ(writes(), expected);

    // No entry matches (all but lamp 5th dark): the condition stays.
    telegram(0x24, std::vector<uint8_t>(25, 0xFF));
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "");
    EXPECT_EQ(eval(), 0x04);
    EXPECT_EQ(condIndex[kSlot].load(), 3);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Evaluate, ATelegramsLinesLeaveInOneWrite)
{
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#00E000,1,2,0,0,1\n");
    root_.write("/tmp/addin/file/ConditionName.txt", "2,Running\n");
    std::vector<uint8_t> lamp1On(25, 0);
    for (int i = 0; i < 12; ++i)
        lamp1On[i] = 0xFF;
    lamp1On[12] = 0xF0;
    telegram(0x00, lamp1On);
    eval();

    // The cycle ends: samples, lamps, colours, the condition found and the
    // condition itself, in one write.
    telegram(0x02, std::vector<uint8_t>(25, 0));
    tw_test::StdoutWrites out;
    EXPECT_EQ(eval_light_state(kSlot, values_), 0x80 | 0x04);
    const std::vector<std::string> written = out.take();
    ASSERT_EQ(written.size(), 1U);
    const std::vector<std::string> expected = {"sensor4 : 0x0000000   ret[4] = 0   ", "light_cond[4]=1,0,99,99,0",
                                               "color_index[4]=2,99,99,99,99", "find) condIndex=2; color=#00E000",
                                               "condition_table[4]=2"};
    EXPECT_EQ(lines_of(written[0]), expected);
}

TEST_F(Evaluate, AllLampsOffAndAColourChange)
{
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#FF3000,1,5,0,0,1\n");
    root_.write("/tmp/addin/file/ConditionName.txt", "100,Stopped\n5,Alarm\n");
    direct({0, 0, 0, 0, 0});
    EXPECT_EQ(eval() & 0x80, 0x80);
    EXPECT_EQ(condIndex[kSlot].load(), kCondAllOff);
    EXPECT_EQ(server_.text(RegisterMap[kSlot][kColColor]), "#D0D0D0");
    EXPECT_EQ(server_.text(RegisterMap[kSlot][kColCondName]), "Stopped");

    direct({1, 0, 0, 0, 0});
    EXPECT_EQ(eval(), 0x80 | 0x40);
    writes();
    // Same condition, new colour in the file: only column 16 is rewritten.
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#20AAFF,1,5,0,0,1\n");
    EXPECT_EQ(eval(), 0);
    std::vector<std::string> expected = {"-w #20AAFF -s " + nreg(kSlot, kColColor)};
    EXPECT_EQ(writes(), expected);
    // Unchanged colour: nothing is written.
    EXPECT_EQ(eval(), 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Evaluate, SignalLevelChangesAreFlagged)
{
    const struct {
        int32_t dbm;
        int level;
    } rows[] = {{90, 1}, {89, 2}, {70, 2}, {69, 3}, {255, 0}};
    int previous = kNoneYet;
    for (const auto& r : rows) {
        direct({0, 0, 0, 0, 0}, 3, r.dbm);
        int flags = eval();
        EXPECT_EQ(values_[6], r.level) << "dbm " << r.dbm;
        EXPECT_EQ((flags & 0x02) != 0, r.level != previous) << "dbm " << r.dbm;
        previous = r.level;
    }
}

TEST_F(Evaluate, ConditionZeroComposesTheKindOneMail)
{
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#FF3000,1,0,0,0,1\n");
    root_.write("/tmp/addin/file/05/AlertMailMng.txt", "1,0,0\n");
    root_.write("/tmp/addin/file/05/AlertMailTitle1.txt", "Alarm at @facility@\n");
    root_.write("/tmp/addin/file/05/AlertMail1.txt", "The machine @facility@ stopped.\nPlease check.\n");
    write_slot_number(kSlot, kColMailState1, 0);
    direct({1, 0, 0, 0, 0});
    eval();
    EXPECT_EQ(condIndex[kSlot].load(), 0);
    EXPECT_EQ(server_.text(RegisterMap[kSlot][kColMailTitle1]), "Alarm at Press 7\n");
    EXPECT_EQ(server_.text(RegisterMap[kSlot][kColMailBody1]), "The machine Press 7 stopped.\nPlease check.\n");
    EXPECT_EQ(server_.number(RegisterMap[kSlot][kColMailState1]), 1);

    // Off and back to 0 while column 17 still holds 1: nothing happens.
    direct({0, 0, 0, 0, 0});
    eval();
    writes();
    direct({1, 0, 0, 0, 0});
    eval();
    for (const std::string& w : writes())
        EXPECT_EQ(w.find(" -s " + nreg(kSlot, kColMailTitle1)), std::string::npos) << w;
    // The mail sending took it over (2); the condition leaves 0: column 17 back to 0.
    write_slot_number(kSlot, kColMailState1, 2);
    direct({0, 0, 0, 0, 0});
    eval();
    EXPECT_EQ(server_.number(RegisterMap[kSlot][kColMailState1]), 0);
}

TEST_F(Evaluate, BatteryMails)
{
    root_.write("/tmp/addin/file/05/AlertMailMng.txt", "0,1,1\n");
    root_.write("/tmp/addin/file/05/AlertMailTitle2-1.txt", "Battery low: @facility@\n");
    root_.write("/tmp/addin/file/05/AlertMail2-1.txt", "Replace soon.\n");
    root_.write("/tmp/addin/file/05/AlertMailTitle2-2.txt", "Battery empty: @facility@\n");
    root_.write("/tmp/addin/file/05/AlertMail2-2.txt", "Replace now.\n");
    const uint16_t state = RegisterMap[kSlot][kColMailState2];
    const std::string title = nreg(kSlot, kColMailTitle2);
    auto mails = [&] {
        int n = 0;
        for (const std::string& w : writes())
            n += w.find(" -s " + title) != std::string::npos;
        return n;
    };
    write_slot_number(kSlot, kColMailState2, 0);
    direct({0, 0, 0, 0, 0}, 3);
    EXPECT_EQ(eval() & 0x01, 0x01);
    EXPECT_EQ(mails(), 0);

    direct({0, 0, 0, 0, 0}, 1);  // 3 to 1 with column 18 at 0: kind 2
    EXPECT_EQ(eval() & 0x01, 0x01);
    EXPECT_EQ(mails(), 1);
    EXPECT_EQ(server_.text(RegisterMap[kSlot][kColMailTitle2]), "Battery low: Press 7\n");
    EXPECT_EQ(server_.number(state), 1);

    direct({0, 0, 0, 0, 0}, 0);  // 1 to 0 with column 18 at 1: no mail
    eval();
    EXPECT_EQ(mails(), 0);
    EXPECT_EQ(server_.number(state), 1);

    direct({0, 0, 0, 0, 0}, 1);
    eval();
    write_slot_number(kSlot, kColMailState2, 2);
    writes();
    direct({0, 0, 0, 0, 0}, 0);  // 1 to 0 with column 18 at 2: kind 3
    eval();
    EXPECT_EQ(mails(), 1);
    EXPECT_EQ(server_.text(RegisterMap[kSlot][kColMailTitle2]), "Battery empty: Press 7\n");
    EXPECT_EQ(server_.number(state), 1);

    direct({0, 0, 0, 0, 0}, 3);  // back to 3 with column 18 at 1: unchanged
    eval();
    EXPECT_EQ(server_.number(state), 1);
    direct({0, 0, 0, 0, 0}, 2);
    eval();
    write_slot_number(kSlot, kColMailState2, 2);
    direct({0, 0, 0, 0, 0}, 3);  // back to 3 with column 18 at 2: armed again
    eval();
    EXPECT_EQ(server_.number(state), 0);
}

// Which mails a telegram composes, by the alert mail state it finds, whether
// condition or battery level changed with it, and whether its values are
// republished after a failed register write. Republishing rewrites values,
// name and colour; only a change can compose a mail.
TEST_F(Evaluate, MailsComposedByStateChangeAndRepublish)
{
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#FF3000,1,0,0,0,1\n");
    root_.write("/tmp/addin/file/ConditionName.txt", "0,Alarm\n100,Stopped\n");
    root_.write("/tmp/addin/file/05/AlertMailMng.txt", "1,1,1\n");
    root_.write("/tmp/addin/file/05/AlertMailTitle1.txt", "Alarm: @facility@\n");
    root_.write("/tmp/addin/file/05/AlertMail1.txt", "Stopped.\n");
    root_.write("/tmp/addin/file/05/AlertMailTitle2-1.txt", "Battery low: @facility@\n");
    root_.write("/tmp/addin/file/05/AlertMail2-1.txt", "Replace soon.\n");
    enum Kind { kCondition, kBattery };
    struct Row {
        const char* legend;
        Kind kind;       // condition to 0 (column 17) or battery level to 1 (column 18)
        int32_t state;   // the mail state column before the telegram
        bool changed;    // the telegram changes the condition or battery level
        bool republish;  // a register write of the previous telegram failed
        int mails;       // titles composed by the telegram
        int32_t stateAfter;
    };
    // clang-format off
    const Row rows[] = {
        {"condition to 0, armed, republished", kCondition, 0, true, true, 1, 1},
        {"condition to 0, armed", kCondition, 0, true, false, 1, 1},
        {"condition stays 0, armed, republished", kCondition, 0, false, true, 0, 0},
        {"condition stays 0, armed", kCondition, 0, false, false, 0, 0},
        {"condition to 0, composed, republished", kCondition, 1, true, true, 0, 1},
        {"condition to 0, composed", kCondition, 1, true, false, 0, 1},
        {"condition stays 0, composed, republished", kCondition, 1, false, true, 0, 1},
        {"condition stays 0, composed", kCondition, 1, false, false, 0, 1},
        {"condition to 0, taken over, republished", kCondition, 2, true, true, 0, 2},
        {"condition to 0, taken over", kCondition, 2, true, false, 0, 2},
        {"condition stays 0, taken over, republished", kCondition, 2, false, true, 0, 2},
        {"condition stays 0, taken over", kCondition, 2, false, false, 0, 2},
        {"battery 3 to 1, armed, republished", kBattery, 0, true, true, 1, 1},
        {"battery 3 to 1, armed", kBattery, 0, true, false, 1, 1},
        {"battery stays 1, armed, republished", kBattery, 0, false, true, 0, 0},
        {"battery stays 1, armed", kBattery, 0, false, false, 0, 0},
        {"battery 3 to 1, composed, republished", kBattery, 1, true, true, 0, 1},
        {"battery 3 to 1, composed", kBattery, 1, true, false, 0, 1},
        {"battery stays 1, composed, republished", kBattery, 1, false, true, 0, 1},
        {"battery stays 1, composed", kBattery, 1, false, false, 0, 1},
        {"battery 3 to 1, taken over, republished", kBattery, 2, true, true, 1, 1},
        {"battery 3 to 1, taken over", kBattery, 2, true, false, 1, 1},
        {"battery stays 1, taken over, republished", kBattery, 2, false, true, 0, 2},
        {"battery stays 1, taken over", kBattery, 2, false, false, 0, 2},
    };
    // clang-format on
    const std::string titles[] = {" -s " + nreg(kSlot, kColMailTitle1), " -s " + nreg(kSlot, kColMailTitle2)};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        const int column = r.kind == kCondition ? kColMailState1 : kColMailState2;
        reset_eval_memory(kSlot);
        // The telegram before: the same values as the row's telegram, or the
        // condition 100 (all off) or battery level 3 that the row changes.
        const bool lampBefore = r.kind == kCondition && !r.changed;
        const int batteryBefore = (r.kind == kBattery && !r.changed) ? 1 : 3;
        direct({lampBefore, 0, 0, 0, 0}, batteryBefore);
        eval();
        write_slot_number(kSlot, column, r.state);
        if (r.republish)
            mark_results_unpublished(kSlot);
        writes();

        direct({r.kind == kCondition, 0, 0, 0, 0}, r.kind == kBattery ? 1 : 3);
        const int flags = eval();
        int mails = 0;
        bool name = false, colour = false;
        for (const std::string& w : writes()) {
            for (const std::string& t : titles)
                mails += w.size() > t.size() && w.compare(w.size() - t.size(), t.size(), t) == 0;
            name = name || w.find(" -s " + nreg(kSlot, kColCondName)) != std::string::npos;
            colour = colour || w.find(" -s " + nreg(kSlot, kColColor)) != std::string::npos;
        }
        EXPECT_EQ(mails, r.mails);
        EXPECT_EQ(server_.number(RegisterMap[kSlot][column]), r.stateAfter);
        if (r.republish) {
            EXPECT_EQ(flags, 0xFF);
            EXPECT_TRUE(name && colour);
        }
    }
}

// The first telegrams after a reset leave the condition unknown (255 in
// memory) until a cycle end finds one, and the lamps a header does not carry
// undecoded (99). A republish after a failed exchange writes every column, and
// for a value not known yet the register's reset value (condition 99, lamp 0):
// never a marker of the memory, which no reader of the table expects.
TEST_F(Evaluate, RepublishWritesResetValuesForWhatIsNotKnownYet)
{
    // No entry ever matches: the condition stays unknown even at a cycle end.
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "");
    struct Header {
        const char* legend;
        uint8_t header;  // battery level 3
    };
    // clang-format off
    const Header headers[] = {
        {"region 0, group 0 (lamps 1st, 2nd)", 0x18},
        {"region 0, group 1 (lamps 3rd, 4th)", 0x19},
        {"region 0, group 2 (lamp 5th, cycle end)", 0x1A},
        {"region 1, group 0 (lamp 1st)", 0x38},
        {"region 1, group 1 (lamp 2nd)", 0x39},
        {"region 1, group 2 (lamp 3rd)", 0x3A},
        {"region 1, group 3 (lamp 4th)", 0x3B},
        {"region 1, group 4 (lamp 5th, cycle end)", 0x3C},
    };
    struct Failed {
        const char* legend;
        int column;  // the write of the first telegram that the tool closes unanswered
        int32_t value;
    };
    const Failed failures[] = {
        {"the signal level's write", kColSignal, 3},
        {"the battery level's write", kColBattery, 3},
    };
    // clang-format on
    // Writes the flagged values as the analysis does; a failed exchange marks
    // the slot for a republish.
    auto analyse = [&] {
        const unsigned failedBefore = regbank_thread_failures();
        const int flags = eval();
        for (int b = 0; b < 8; ++b)
            if (flags > 0 && (flags & (0x80 >> b)) != 0)
                regbank_write_numbers(&values_[static_cast<std::size_t>(b)], &RegisterMap[kSlot][kColCondition + b], 1);
        if (regbank_thread_failures() != failedBefore)
            mark_results_unpublished(kSlot);
        return flags;
    };
    server_.stop();
    for (const Failed& failed : failures) {
        for (const Header& h : headers) {
            SCOPED_TRACE(std::string(h.legend) + ", " + failed.legend);
            tw_test::RegbankOptions faulty;
            faulty.args = {"--close-unanswered",
                           "-w " + std::to_string(failed.value) + " -t " + nreg(kSlot, failed.column)};
            tw_test::RegbankServer server(root_.path("/tmp/journal"), faulty);
            reset_eval_memory(kSlot);
            writes();
            telegram(h.header, std::vector<uint8_t>(25, 0));
            analyse();
            telegram(h.header, std::vector<uint8_t>(25, 0));
            ASSERT_EQ(analyse(), 0xFF) << "republished";
            int columns = 0;
            for (const std::string& w : writes()) {
                EXPECT_NE(w, "-w 255 -t " + nreg(kSlot, kColCondition));
                for (int lamp = 0; lamp < 5; ++lamp)
                    EXPECT_NE(w, "-w 99 -t " + nreg(kSlot, kColLamp1 + lamp));
                for (int c = kColCondition; c <= kColBattery; ++c)
                    columns += w.size() > nreg(kSlot, c).size() + 4 &&
                               w.compare(w.size() - nreg(kSlot, c).size() - 4, std::string::npos,
                                         " -t " + nreg(kSlot, c)) == 0;
            }
            EXPECT_GE(columns, 8) << "every column written again";
            EXPECT_EQ(server.number(RegisterMap[kSlot][kColCondition]), 99);
            for (int lamp = 0; lamp < 5; ++lamp)
                EXPECT_NE(server.number(RegisterMap[kSlot][kColLamp1 + lamp]), 99);
            EXPECT_EQ(server.number(RegisterMap[kSlot][failed.column]), failed.value) << "the lost write made again";
        }
    }
    server_.start();
}

// A pending republish waits for a telegram that is accepted: one rejected
// in between writes nothing and must not use it up.
TEST_F(Evaluate, RepublishSurvivesARejectedTelegram)
{
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#FF3000,1,5,0,0,1\n");
    root_.write("/tmp/addin/file/ConditionName.txt", "5,Alarm\n");
    struct Row {
        const char* legend;
        uint8_t header;  // battery level 3 like the good telegrams around it
        int carried;
    };
    // clang-format off
    const Row rows[] = {
        {"illegal region", 0x7D, 4},
        {"lamp group 3 in region 0", 0x1B, 4},
        {"direct mode with 3 of 4 bytes", 0x1D, 3},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        direct({1, 0, 0, 0, 0});
        eval();
        mark_results_unpublished(kSlot);
        telegram(r.header, {0xF0, 0x00, 0x00}, r.carried);
        EXPECT_EQ(eval(), -1);
        writes();
        direct({1, 0, 0, 0, 0});
        EXPECT_EQ(eval(), 0xFF);
        std::vector<std::string> w = writes();
        std::vector<std::string> expected = {"-w Alarm -s " + nreg(kSlot, kColCondName),
                                             "-w #FF3000 -s " + nreg(kSlot, kColColor)};
        EXPECT_EQ(w, expected);
        direct({1, 0, 0, 0, 0});
        EXPECT_EQ(eval(), 0);  // taken once
    }
}

TEST_F(Evaluate, BatteryMailByLevelAndColumn18)
{
    root_.write("/tmp/addin/file/05/AlertMailTitle2-1.txt", "Battery low: @facility@\n");
    root_.write("/tmp/addin/file/05/AlertMail2-1.txt", "Replace soon.\n");
    root_.write("/tmp/addin/file/05/AlertMailTitle2-2.txt", "Battery empty: @facility@\n");
    root_.write("/tmp/addin/file/05/AlertMail2-2.txt", "Replace now.\n");
    const std::string title = nreg(kSlot, kColMailTitle2);
    struct Row {
        const char* legend;
        int from, to;      // battery level before and in the telegram
        int column18;      // mail state when the telegram arrives
        const char* mng;   // AlertMailMng.txt: kinds 1, 2, 3 enabled
        const char* mail;  // title composed; "" none
        int column18After;
    };
    // clang-format off
    const Row rows[] = {
        {"3 to 2, armed: low-battery mail", 3, 2, 0, "0,1,1", "Battery low: Press 7\n", 1},
        {"3 to 1, armed: low-battery mail", 3, 1, 0, "0,1,1", "Battery low: Press 7\n", 1},
        {"3 to 0, armed: empty-battery mail", 3, 0, 0, "0,1,1", "Battery empty: Press 7\n", 1},
        {"2 to 1, armed: low-battery mail", 2, 1, 0, "0,1,1", "Battery low: Press 7\n", 1},
        {"1 to 2, armed: low-battery mail", 1, 2, 0, "0,1,1", "Battery low: Press 7\n", 1},
        {"2 to 0, armed: empty-battery mail", 2, 0, 0, "0,1,1", "Battery empty: Press 7\n", 1},
        {"3 to 2, taken by the mail sending: low-battery mail", 3, 2, 2, "0,1,1", "Battery low: Press 7\n", 1},
        {"3 to 1, taken by the mail sending: low-battery mail", 3, 1, 2, "0,1,1", "Battery low: Press 7\n", 1},
        {"2 to 0, taken by the mail sending: empty-battery mail", 2, 0, 2, "0,1,1", "Battery empty: Press 7\n", 1},
        {"3 to 2, mail composed already: nothing", 3, 2, 1, "0,1,1", "", 1},
        {"2 to 0, mail composed already: nothing", 2, 0, 1, "0,1,1", "", 1},
        {"3 to 2, delayed mail pending: nothing", 3, 2, 5, "0,1,1", "", 5},
        {"3 to 2, armed, low-battery mail disabled: nothing", 3, 2, 0, "0,0,1", "", 0},
        {"3 to 0, armed, empty-battery mail disabled: nothing", 3, 0, 0, "0,1,0", "", 0},
        {"3 to 0, armed, only the empty-battery mail enabled: it is composed", 3, 0, 0, "0,0,1",
         "Battery empty: Press 7\n", 1},
        {"2 to 3, taken by the mail sending: armed again", 2, 3, 2, "0,1,1", "", 0},
        {"2 to 3, armed: stays armed", 2, 3, 0, "0,1,1", "", 0},
        {"2 to 3, mail composed: stays", 2, 3, 1, "0,1,1", "", 1},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        root_.write("/tmp/addin/file/05/AlertMailMng.txt", std::string(r.mng) + "\n");
        reset_eval_memory(kSlot);
        write_slot_number(kSlot, kColMailState2, 1);  // no mail for the level before
        direct({0, 0, 0, 0, 0}, r.from);
        eval();
        write_slot_string(kSlot, kColMailTitle2, "");
        write_slot_number(kSlot, kColMailState2, r.column18);
        writes();
        direct({0, 0, 0, 0, 0}, r.to);
        EXPECT_EQ(eval() & 0x01, 0x01);
        int titles = 0;
        for (const std::string& w : writes())
            titles += w.find(" -s " + title) != std::string::npos;
        EXPECT_EQ(titles, *r.mail != '\0' ? 1 : 0);
        EXPECT_EQ(server_.text(RegisterMap[kSlot][kColMailTitle2]), r.mail);
        EXPECT_EQ(server_.number(RegisterMap[kSlot][kColMailState2]), r.column18After);
    }
}

TEST_F(Evaluate, SilenceWithdrawsTheResults)
{
    root_.write("/tmp/addin/file/05/StateAssignMng.txt", "1,#FF3000,1,5,0,0,1\n");
    direct({1, 0, 0, 0, 0}, 2, 95);
    eval();
    writes();

    tw_test::CaptureStdout out;
    handle_comm_timeout(kSlot);
    EXPECT_EQ(out.take(), "light_cond[4]=99,99,99,99,99\ncondition_table[4]=100\n");
    std::vector<std::string> expected = {
        "-w 99 -t " + nreg(kSlot, 2),       "-w 0 -t " + nreg(kSlot, 3),  "-w 0 -t " + nreg(kSlot, 4),
        "-w 0 -t " + nreg(kSlot, 5),        "-w 0 -t " + nreg(kSlot, 6),  "-w 0 -t " + nreg(kSlot, 7),
        "-w 99 -t " + nreg(kSlot, 8),       "-w 99 -t " + nreg(kSlot, 9), "-w -- -s " + nreg(kSlot, 15),
        "-w #d0d0d0 -s " + nreg(kSlot, 16), "-w 0 -t " + nreg(kSlot, 8)};
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(condition_table[kSlot].load(), kCondAllOff);
    EXPECT_EQ(condIndex[kSlot].load(), kNoneYet);
    EXPECT_EQ(signalLevel[kSlot].load(), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(light_cond[kSlot][i].load(), kNoState);

    // The next telegram reports battery and signal level as changed.
    direct({1, 0, 0, 0, 0}, 2, 95);
    EXPECT_EQ(eval() & 0x03, 0x03);
}

TEST_F(Evaluate, SilenceWaitsForARunningEvaluation)
{
    condition_table[kSlot].store(5);
    std::atomic<bool> done{false};
    tw_test::CaptureStdout quiet;
    std::unique_lock evaluation(slot_eval_lock(kSlot));  // an evaluation in progress
    std::thread monitor([&] {
        handle_comm_timeout(kSlot);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(condition_table[kSlot].load(), 5);
    evaluation.unlock();
    monitor.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(condition_table[kSlot].load(), kCondAllOff);
}

}  // namespace
