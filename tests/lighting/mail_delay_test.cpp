// Tests of the delayed condition alert mail, driven pass by pass without sleeping.
#include "alertmail/alertmail.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "lighting/lighting.h"
#include "registers/registers.h"
#include "slots/slots.h"
#include "support/test_support.h"

namespace {

// Delay counters and condIndex live outside the fixture, so they outlast each test. A test starts
// a mail with condition_zero() and then calls delay_alert_mail_pass() once per simulated step. The
// outcome is read back from the registers: state 5 while the mail is held, 1 once it is composed,
// 0 after it is dropped.
class Delay : public ::testing::Test {
protected:
    static constexpr int kSlot = 6;   // directory 07
    static constexpr int kOther = 2;  // directory 03

    void SetUp() override
    {
        for (int slot : {kSlot, kOther}) {
            char dir[40];
            std::snprintf(dir, sizeof dir, "/tmp/addin/file/%02d/", slot + 1);
            root_.write(std::string(dir) + "AlertMailMng.txt", "1,0,0\n");
            root_.write(std::string(dir) + "AlertMailTitle1.txt", "Stop at @facility@\n");
            root_.write(std::string(dir) + "AlertMail1.txt", "body\n");
            set_facility_name(slot, slot == kSlot ? "Press" : "Lathe");
            write_slot_number(slot, kColMailState1, 0);
        }
        root_.write("/tmp/addin/file/DelayAlertMail.txt", "60\n");
    }
    void TearDown() override
    {
        // Drop whatever still runs so the next test starts idle.
        for (int slot : {kSlot, kOther}) {
            // Must precede the pass below: a pass drops a running delay only when it finds the
            // condition no longer 0, otherwise it just counts down.
            condIndex[slot].store(kNoneYet);
            set_facility_name(slot, "");
        }
        delay_alert_mail_pass();
    }
    int32_t state(int slot) { return server_.number(RegisterMap[slot][kColMailState1]); }
    std::string title(int slot) { return server_.text(RegisterMap[slot][kColMailTitle1]); }
    // Condition 0 reached: what the evaluation does after the change.
    void condition_zero(int slot)
    {
        condIndex[slot].store(0);
        tw_test::CaptureStdout quiet;
        check_condition_mail(slot);
    }

    // Declared before server_, whose initializer calls root_.path(); members are built in this
    // order and destroyed in reverse.
    tw_test::TempRoot root_;
    tw_test::RegbankServer server_{root_.path("/tmp/journal")};
};

TEST_F(Delay, HoldsTheMailForSixtyPasses)
{
    condition_zero(kSlot);
    EXPECT_EQ(state(kSlot), 5);
    EXPECT_EQ(alert_delay(kSlot), 60);
    EXPECT_EQ(title(kSlot), "");
    EXPECT_EQ(start_alert_mail_delay(kSlot), 255);  // already running: nothing changes
    EXPECT_EQ(alert_delay(kSlot), 60);

    // 59 passes take the count from 60 to 1, so the mail must still be held; the sixtieth pass
    // composes it.
    for (int pass = 1; pass < 60; ++pass)
        delay_alert_mail_pass();
    EXPECT_EQ(alert_delay(kSlot), 1);
    EXPECT_EQ(state(kSlot), 5);
    EXPECT_EQ(title(kSlot), "");

    delay_alert_mail_pass();
    EXPECT_EQ(alert_delay(kSlot), 0);
    // The facility name replaces @facility@, and the title file's line end is kept.
    EXPECT_EQ(title(kSlot), "Stop at Press\n");
    EXPECT_EQ(state(kSlot), 1);
}

TEST_F(Delay, DroppedWhenTheConditionClears)
{
    condition_zero(kSlot);
    for (int pass = 0; pass < 30; ++pass)
        delay_alert_mail_pass();
    // 30 of 60 passes are left here. One pass after the change must set the count to 0, not 29.
    condIndex[kSlot].store(3);
    delay_alert_mail_pass();
    EXPECT_EQ(alert_delay(kSlot), 0);
    EXPECT_EQ(state(kSlot), 0);
    // 40 passes exceed the 30 that were left, so a delay still counting unseen would compose its
    // mail here and fail the title check.
    for (int pass = 0; pass < 40; ++pass)
        delay_alert_mail_pass();
    EXPECT_EQ(title(kSlot), "");

    // A communication loss (condition back to 255) drops it the same way.
    condition_zero(kSlot);
    EXPECT_EQ(state(kSlot), 5);
    condIndex[kSlot].store(kNoneYet);
    delay_alert_mail_pass();
    EXPECT_EQ(state(kSlot), 0);
    EXPECT_EQ(title(kSlot), "");
}

TEST_F(Delay, SlotsRunIndependentlyAndComposeInSlotOrder)
{
    // Replaces the 60 from SetUp before any delay starts. kSlot counts 2, 1, 0 and kOther starts
    // one pass later, so their mails come out one pass apart.
    root_.write("/tmp/addin/file/DelayAlertMail.txt", "2");
    condition_zero(kSlot);
    delay_alert_mail_pass();
    condition_zero(kOther);
    EXPECT_EQ(alert_delay(kSlot), 1);
    EXPECT_EQ(alert_delay(kOther), 2);
    delay_alert_mail_pass();
    EXPECT_EQ(title(kSlot), "Stop at Press\n");
    EXPECT_EQ(title(kOther), "");
    delay_alert_mail_pass();
    EXPECT_EQ(title(kOther), "Stop at Lathe\n");
    EXPECT_EQ(state(kOther), 1);
}

TEST_F(Delay, MailsOfOnePassGoOutInSlotOrder)
{
    // With a delay of 1 both mails fall due in the same pass. Slot 6 is started before slot 2, so
    // finding slot 2 first shows slot order rather than start order.
    root_.write("/tmp/addin/file/DelayAlertMail.txt", "1");
    condition_zero(kSlot);
    condition_zero(kOther);
    delay_alert_mail_pass();
    std::string journal = root_.read("/tmp/journal");
    std::size_t other = journal.find("-w Stop at Lathe\\n -s " + std::to_string(RegisterMap[kOther][kColMailTitle1]));
    std::size_t mine = journal.find("-w Stop at Press\\n -s " + std::to_string(RegisterMap[kSlot][kColMailTitle1]));
    ASSERT_NE(other, std::string::npos);
    // Needed before the comparison: npos is the largest size_t, so a missing kSlot entry would
    // otherwise satisfy EXPECT_LT.
    ASSERT_NE(mine, std::string::npos);
    EXPECT_LT(other, mine);
}

TEST_F(Delay, NoDelayConfiguredComposesAtOnce)
{
    struct Row {
        const char* legend;
        const char* file;  // nullptr: no file
        const char* output;
    };
    // clang-format off
    const Row rows[] = {
        {"no file", nullptr, ""},
        {"a delay of 0", "0\n", ""},
        {"no number", "soon\n", ""},
        // A negative count would never end; the mail goes out at once instead.
        {"a negative delay", "-30\n", "negative alert mail delay(-30): no delay\n"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // Clears the file left by SetUp or the previous row; the "no file" row depends on it.
        std::remove(root_.path("/tmp/addin/file/DelayAlertMail.txt").c_str());
        if (r.file != nullptr)
            root_.write("/tmp/addin/file/DelayAlertMail.txt", r.file);
        // State and title still hold the previous row's result, which would satisfy the checks
        // below even if nothing were composed.
        write_slot_number(kSlot, kColMailState1, 0);
        write_slot_string(kSlot, kColMailTitle1, "");
        condIndex[kSlot].store(0);
        // condition_zero() would swallow the output, so its steps are repeated here to compare the
        // text exactly; the first three rows must print nothing.
        tw_test::CaptureStdout out;
        check_condition_mail(kSlot);
        EXPECT_EQ(out.take(), r.output);
        EXPECT_EQ(alert_delay(kSlot), 0);
        EXPECT_EQ(state(kSlot), 1);
        EXPECT_EQ(title(kSlot), "Stop at Press\n");
    }
}

TEST_F(Delay, DisabledKindStartsNoDelay)
{
    // Only the first field is off, and the delay file still says 60, so a count of 0 comes from
    // the disabled kind and not from a missing delay.
    root_.write("/tmp/addin/file/07/AlertMailMng.txt", "0,1,1\n");
    condition_zero(kSlot);
    EXPECT_EQ(alert_delay(kSlot), 0);
    EXPECT_EQ(state(kSlot), 0);
}

}  // namespace
