// Tests of the operation graph manager with a given clock against our regbank
// server and switch scripts: the wait for the clock, the start-up age check,
// the weekly switch, records per change, monitoring changes and title lines.
#include "csvlog/opegraph/opegraph.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "csvlog/csvlog_test_util.h"
#include "support/alloc_probe.h"
#include "registers/registers.h"
#include "slots/slots.h"

using csvlog_test::at;
using tw_test::CaptureStdout;
using tw_test::TempRoot;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
constexpr const char* kMain = "/mnt/mmc/csv/OpeGraph.csv";

std::string group_file(int n)
{
    return "/mnt/mmc/csv/OpeGraph2-" + std::to_string(n) + ".csv";
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        csvlog_test::install_scripts(root);
        root.write("/tmp/addin/file/LogFileMng.txt", "1,0,0\n");  // Monday 00:00
        reset_csv_manager();
        monitor({});
    }
    // Monitor flags as a load leaves them: 1 for the listed slots, 0 for the
    // others, no pending events.
    static void monitor(std::initializer_list<int> slots)
    {
        CaptureStdout quiet;
        for (int s = 0; s < 16; ++s) {
            clear_monitor_flags(s);
            bool on = false;
            for (int m : slots)
                on = on || m == s;
            set_monitor_flag(s, on ? 1 : 0);
            take_monitor_flag_event(s);
        }
    }
    static void name(int slot, const char* text) { write_slot_string(slot, kColFacility, text); }
    // A pass with its standard output captured.
    static std::string pass(const std::tm& now)
    {
        CaptureStdout out;
        csv_manager_pass(now);
        return out.take();
    }
    void write_old_file(const std::string& path, const char* firstRecord)
    {
        root.write(path, kBom + "# __title_rec__\n" + firstRecord + "\n");
    }

    TempRoot root;
    tw_test::RegbankServer server;
    // 2019-07-03 is a Wednesday: no switching minute near it.
    std::tm wed = at(2019, 7, 3, 10, 0, 0);
};

TEST_F(ManagerTest, NothingIsTouchedBeforeTheClockIsSet)
{
    monitor({0});
    write_old_file(kMain, "2019/06/20 10:00:00,1");
    condition_table[0] = 5;
    EXPECT_EQ(pass(at(1970, 1, 1, 0, 0, 30)), "");
    EXPECT_EQ(root.read(kMain), kBom + "# __title_rec__\n2019/06/20 10:00:00,1\n");
    EXPECT_EQ(pass(at(2018, 12, 31, 23, 59, 59)), "");
    EXPECT_FALSE(root.exists("/mnt/mmc/csv/OpeGraph"));

    // With a valid clock the age check runs once: the 13-day-old file goes.
    std::string text = pass(wed);
    EXPECT_NE(text.find("backup csv " + root.path(kMain) + " \n"), std::string::npos);
    auto backups = csvlog_test::list_dir(root.path("/mnt/mmc/csv/OpeGraph"));
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(root.read("/mnt/mmc/csv/OpeGraph/" + backups[0]), kBom + "# __title_rec__\n2019/06/20 10:00:00,1\n");
    // The pending change begins the new file.
    EXPECT_EQ(root.read(kMain), kBom + "# __title_rec__,\n2019/07/03 10:00:00,5\n");
}

TEST_F(ManagerTest, StartupAgeCheckHandsOnlyOldFilesOver)
{
    std::tm now = at(2019, 7, 11, 9, 0, 0);
    write_old_file(kMain, "2019/07/01 08:00:00,1");        // 10 days old
    write_old_file(group_file(3), "2019/07/04 08:00:00");  // 7 days old: kept
    std::string text = pass(now);
    EXPECT_EQ(text, "backup csv " + root.path(kMain) + " \n");
    EXPECT_FALSE(root.exists(kMain)) << "no change: the new file waits for the next change";
    EXPECT_TRUE(root.exists(group_file(3)));
    write_old_file(kMain, "2019/06/01 08:00:00,1");
    EXPECT_EQ(pass(at(2019, 7, 11, 9, 0, 1)), "") << "the age check runs once";
}

TEST_F(ManagerTest, WeeklySwitchBeginsSevenNewFiles)
{
    monitor({0, 4, 15});
    name(0, "Press A");
    name(15, "Oven");
    for (int i = 0; i <= 6; ++i)
        write_old_file(i == 0 ? kMain : group_file(i), "2019/06/30 12:00:00");
    condition_table[0] = 3;
    light_cond[0][0] = 1;
    color_index[0][0] = 2;
    pass(at(2019, 6, 30, 23, 59, 59));  // Sunday: the records of the changes
    std::string text = pass(at(2019, 7, 1, 0, 0, 0));
    int mains = 0, groups = 0;
    for (const auto& line : lines_of(text)) {
        mains += line.rfind("backup csv ", 0) == 0;
        groups += line.rfind("backup g2 csv ", 0) == 0;
    }
    EXPECT_EQ(mains, 1);
    EXPECT_EQ(groups, 6);
    EXPECT_EQ(csvlog_test::list_dir(root.path("/mnt/mmc/csv/OpeGraph")).size(), 1u);
    EXPECT_EQ(csvlog_test::list_dir(root.path("/mnt/mmc/csv/OpeGraph2")).size(), 6u);

    const std::string t = "2019/07/01 00:00:00";
    EXPECT_EQ(root.read(kMain), kBom + "# __title_rec__,Press A,,Oven\n" + t + ",3,,\n");
    EXPECT_EQ(root.read(group_file(1)), kBom +
                                            "# __title_rec__,Press A(1st),Press A(2nd),Press A(3rd),Press A(4th),"
                                            "Press A(5th)\n" +
                                            t + ",7,99,99,99,99\n");
    EXPECT_EQ(root.read(group_file(2)),
              kBom + "# __title_rec__,(1st),(2nd),(3rd),(4th),(5th)\n" + t + ",99,99,99,99,99\n");
    for (int n = 3; n <= 5; ++n)
        EXPECT_EQ(root.read(group_file(n)), kBom + "# __title_rec__\n" + t + "\n") << "group " << n;
    EXPECT_EQ(root.read(group_file(6)),
              kBom + "# __title_rec__,Oven(1st),Oven(2nd),Oven(3rd),Oven(4th),Oven(5th)\n" + t + ",99,99,99,99,99\n");
    EXPECT_EQ(pass(at(2019, 7, 1, 0, 0, 1)), "") << "once per week";
}

TEST_F(ManagerTest, TwoSlotsChangingInOneSecondGiveTwoRecords)
{
    monitor({2, 5});
    pass(wed);
    EXPECT_FALSE(root.exists(kMain)) << "a pass without changes touches no file";
    condition_table[2] = 1;
    condition_table[5] = 4;
    pass(at(2019, 7, 3, 10, 0, 1));
    pass(at(2019, 7, 3, 10, 0, 2));
    pass(at(2019, 7, 3, 10, 0, 3));
    EXPECT_EQ(root.read(kMain),
              kBom + "# __title_rec__,,\n" + "2019/07/03 10:00:01,1,4\n" + "2019/07/03 10:00:02,1,4\n");
}

TEST_F(ManagerTest, GroupRecordsWithColourCodesAndChangeLines)
{
    monitor({0, 4});
    pass(wed);
    const uint8_t colors[5] = {2, 0, 1, 99, 99};
    const uint8_t states[5] = {2, 1, 0, 3, 0};
    for (int k = 0; k < 5; ++k) {
        color_index[4][k] = colors[k];
        light_cond[4][k] = states[k];
        color_index[0][k] = 1;
        light_cond[0][k] = k == 0 ? 1 : 0;
    }
    std::string text = pass(at(2019, 7, 3, 10, 0, 1));
    EXPECT_NE(text.find("chg csv: (1)99 99 99 99 99 -> 1 0 0 0 0\n"), std::string::npos);
    EXPECT_NE(text.find("chg csv: (5)99 99 99 99 99 -> 2 1 0 3 0\n"), std::string::npos);
    EXPECT_EQ(root.read(group_file(2)),
              kBom + "# __title_rec__,(1st),(2nd),(3rd),(4th),(5th)\n" + "2019/07/03 10:00:01,8,1,0,99,99\n");
    EXPECT_EQ(root.read(group_file(1)),
              kBom + "# __title_rec__,(1st),(2nd),(3rd),(4th),(5th)\n" + "2019/07/03 10:00:01,4,0,0,0,0\n");
    EXPECT_FALSE(root.exists(kMain)) << "no condition changed";
}

TEST_F(ManagerTest, ASlotIsRecordedOnlyWithAllItsValuesOfOneAnalysis)
{
    // An analysis in progress holds its slot's evaluation lock: it has
    // written the lamps, not yet the colours and the condition. A pass then
    // records none of the slot's new values; the next pass after the
    // analysis records them together.
    monitor({0});
    pass(wed);
    std::mutex step;
    std::condition_variable changed;
    int stage = 0;  // 1: lamps written under the lock; 2: may finish
    std::thread analysis([&] {
        std::scoped_lock evaluation(slot_eval_lock(0));
        for (int k = 0; k < 5; ++k)
            light_cond[0][k] = k == 2 ? 1 : 0;
        std::unique_lock lock(step);
        stage = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return stage == 2; });
        for (int k = 0; k < 5; ++k)
            color_index[0][k] = 2;
        condition_table[0] = 2;
    });
    {
        std::unique_lock lock(step);
        changed.wait(lock, [&] { return stage == 1; });
    }
    EXPECT_EQ(pass(at(2019, 7, 3, 10, 0, 1)), "") << "nothing of the half-written slot";
    EXPECT_FALSE(root.exists(group_file(1)));
    EXPECT_FALSE(root.exists(kMain));
    {
        std::scoped_lock lock(step);
        stage = 2;
    }
    changed.notify_all();
    analysis.join();
    EXPECT_EQ(pass(at(2019, 7, 3, 10, 0, 2)), "chg csv: (1)99 99 99 99 99 -> 0 0 1 0 0\n");
    EXPECT_EQ(lines_of(root.read(group_file(1))).back(), "2019/07/03 10:00:02,0,0,7,0,0");
    EXPECT_EQ(lines_of(root.read(kMain)).back(), "2019/07/03 10:00:02,2");
}

TEST_F(ManagerTest, MonitoringStopSwitchesMainAndGroupFileAndDropsColumns)
{
    monitor({6, 7});
    name(6, "Mill");
    name(7, "Drill");
    pass(wed);
    condition_table[6] = 1;
    condition_table[7] = 2;
    light_cond[7][0] = 1;
    color_index[7][0] = 0;
    pass(at(2019, 7, 3, 10, 0, 1));
    ASSERT_EQ(root.read(kMain), kBom + "# __title_rec__,Mill,Drill\n2019/07/03 10:00:01,1,2\n");
    write_old_file(group_file(1), "2019/07/03 09:00:00");  // another group: untouched

    {
        CaptureStdout quiet;
        set_monitor_flag(7, 0);
    }  // event 2
    std::string text = pass(at(2019, 7, 3, 10, 0, 2));
    EXPECT_NE(text.find("backup csv " + root.path(kMain) + " \n"), std::string::npos);
    EXPECT_NE(text.find("backup g2 csv " + root.path(group_file(3)) + " \n"), std::string::npos);
    EXPECT_EQ(text.find("OpeGraph2-1"), std::string::npos);
    EXPECT_EQ(condition_table[7].load(), 99);
    EXPECT_EQ(light_cond[7][0].load(), 99);
    EXPECT_EQ(color_index[7][0].load(), 99);
    EXPECT_EQ(root.read(kMain), kBom + "# __title_rec__,Mill\n2019/07/03 10:00:02,1\n");
    EXPECT_EQ(root.read(group_file(3)), kBom + "# __title_rec__,Mill(1st),Mill(2nd),Mill(3rd),Mill(4th),Mill(5th)\n" +
                                            "2019/07/03 10:00:02,99,99,99,99,99\n");
    EXPECT_EQ(csvlog_test::list_dir(root.path("/mnt/mmc/csv/OpeGraph2")).size(), 1u);
}

TEST_F(ManagerTest, MonitoringStartKeepsTheSlotsValues)
{
    monitor({});
    pass(wed);
    write_old_file(kMain, "2019/07/03 09:00:00");
    write_old_file(group_file(6), "2019/07/03 09:00:00");
    condition_table[15] = 7;
    {
        CaptureStdout quiet;
        set_monitor_flag(15, 1);
    }  // event 1
    std::string text = pass(at(2019, 7, 3, 10, 0, 1));
    EXPECT_EQ(text, "backup csv " + root.path(kMain) + " \n" + "backup g2 csv " + root.path(group_file(6)) + " \n");
    EXPECT_EQ(condition_table[15].load(), 7);
    EXPECT_EQ(root.read(kMain), kBom + "# __title_rec__,\n2019/07/03 10:00:01,7\n");
}

TEST_F(ManagerTest, FacilityNameChangeAppendsTitlesMidFile)
{
    monitor({9});
    pass(wed);
    condition_table[9] = 2;
    light_cond[9][1] = 1;
    color_index[9][1] = 3;
    pass(at(2019, 7, 3, 10, 0, 1));
    name(9, "Saw");
    write_graph_title();
    const uint8_t list[] = {9, 99};
    write_changed_group_titles(list);
    condition_table[9] = 100;
    pass(at(2019, 7, 3, 10, 0, 2));
    EXPECT_EQ(root.read(kMain),
              kBom + "# __title_rec__,\n2019/07/03 10:00:01,2\n# __title_rec__,Saw\n" + "2019/07/03 10:00:02,100\n");
    EXPECT_EQ(root.read(group_file(4)), kBom + "# __title_rec__,(1st),(2nd),(3rd),(4th),(5th)\n" +
                                            "2019/07/03 10:00:01,99,10,99,99,99\n" +
                                            "# __title_rec__,Saw(1st),Saw(2nd),Saw(3rd),Saw(4th),Saw(5th)\n");
    for (int n : {1, 2, 3, 5, 6})
        EXPECT_FALSE(root.exists(group_file(n))) << "group " << n << " holds no listed slot";
}

TEST_F(ManagerTest, TitlesAndRecordsFromTwoThreadsStayWholeLines)
{
    monitor({0, 1, 2});
    name(0, "A long facility name to make the lines longer than a few bytes");
    pass(wed);
    condition_table[0] = 60;
    light_cond[1][0] = 0;
    pass(at(2019, 7, 3, 10, 0, 59));  // both files begun: one title line each
    std::thread titles([] {
        const uint8_t list[] = {1, 99};
        for (int i = 0; i < 20; ++i) {
            write_graph_title();
            write_changed_group_titles(list);
        }
    });
    for (int i = 0; i < 60; ++i) {
        condition_table[0] = static_cast<uint8_t>(i % 50);
        light_cond[1][0] = static_cast<uint8_t>((i + 1) % 4);
        color_index[1][0] = 1;
        pass(at(2019, 7, 3, 10, 1, i));
    }
    titles.join();
    for (const char* file : {kMain, "/mnt/mmc/csv/OpeGraph2-1.csv"}) {
        std::string text = root.read(file);
        ASSERT_EQ(text.rfind(kBom, 0), 0u) << file;
        EXPECT_EQ(text.find(kBom, 1), std::string::npos) << file << ": one byte order mark";
        int titlesSeen = 0, records = 0;
        for (const auto& line : lines_of(text.substr(3))) {
            bool title = line.rfind("# __title_rec__,", 0) == 0;
            bool record = line.size() >= 19 && line[4] == '/' && line[13] == ':' && line.find('#') == std::string::npos;
            EXPECT_TRUE(title || record) << file << ": broken line " << line;
            titlesSeen += title;
            records += record;
        }
        EXPECT_EQ(titlesSeen, 21) << file;
        EXPECT_EQ(records, 61) << file;
    }
}

// A title line from the main thread while a switch script is moving the main
// file away: it waits for the switch, so that it neither lands in the moved
// file nor begins the new one without its byte order mark.
TEST_F(ManagerTest, TitleWaitsForASwitchInProgress)
{
    monitor({});
    pass(wed);
    const std::string before = kBom + "# __title_rec__\n2019/07/03 09:00:00\n";
    root.write(kMain, before);
    // A switch script that tells when it has begun and moves the file only
    // when the test lets it (or after 10 s).
    root.write(
        "/tmp/addin/switch_OpeGraph.sh",
        "#!/bin/sh\n"
        ": > \"$TIDEWARDEN_ROOT/started\"\n"
        "i=0\n"
        "while [ ! -e \"$TIDEWARDEN_ROOT/go\" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done\n"
        "mkdir -p \"$TIDEWARDEN_ROOT/mnt/mmc/csv/OpeGraph\"\n"
        "mv \"$TIDEWARDEN_ROOT/mnt/mmc/csv/OpeGraph.csv\" \"$TIDEWARDEN_ROOT/mnt/mmc/csv/OpeGraph/moved.csv\"\n");
    {
        CaptureStdout quiet;
        set_monitor_flag(0, 1);
    }  // event 1: main file and group 1 handed over
    condition_table[0] = 4;

    CaptureStdout quiet;
    std::thread manager([&] { csv_manager_pass(at(2019, 7, 3, 10, 0, 1)); });
    ASSERT_TRUE(tw_test::wait_until([&] { return root.exists("/started"); }, 10000));
    std::atomic<bool> titleDone{false};
    std::thread title([&] {
        write_graph_title();
        titleDone = true;
    });
    // The title writer gets its chance while the script is still at work.
    tw_test::wait_until([&] { return titleDone.load(); }, 1000);
    root.write("/go", "");
    manager.join();
    title.join();
    quiet.take();

    EXPECT_EQ(root.read("/mnt/mmc/csv/OpeGraph/moved.csv"), before) << "nothing added once the switch began";
    std::string text = root.read(kMain);
    EXPECT_EQ(text.rfind(kBom + "# __title_rec__,\n", 0), 0u) << text;
    EXPECT_EQ(text.find(kBom, 1), std::string::npos) << text;
    EXPECT_NE(text.find("\n2019/07/03 10:00:01,4\n"), std::string::npos) << text;
}

// A first table load resets the graph slots (mng_csv_file) from the main
// thread while the manager thread may be in a pass: the last recorded values
// are shared between them, and a reset must neither tear a pass nor be lost.
TEST_F(ManagerTest, SlotResetsDuringPassesFromAnotherThread)
{
    monitor({0, 1});
    CaptureStdout quiet;
    std::thread manager([&] {
        for (int i = 0; i < 200; ++i)
            csv_manager_pass(at(2019, 7, 3, 10, 2 + i / 60, i % 60));
    });
    for (int i = 0; i < 200; ++i) {
        condition_table[0] = static_cast<uint8_t>(i % 3);
        light_cond[1][0] = static_cast<uint8_t>(i % 4);
        reset_graph_slot(i % 2);
    }
    manager.join();
    quiet.take();

    // After the resets, a change is recorded once, in a whole line.
    for (int s = 0; s < 16; ++s)
        reset_graph_slot(s);
    condition_table[0] = 42;
    pass(at(2019, 7, 3, 10, 9, 0));
    EXPECT_EQ(pass(at(2019, 7, 3, 10, 9, 1)), "") << "nothing changed since";
    std::vector<std::string> lines = lines_of(root.read(kMain));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, 20), "2019/07/03 10:09:00,");
    EXPECT_EQ(lines.back().substr(20, 3), "42,");
}

// The manager thread itself, started as at the first table load and running
// on the real clock, in a process of its own: one of its passes runs out of
// memory, and the next change of a condition is still recorded.
TEST(ManagerThread, GoesOnAfterAPassFails)
{
#ifdef TW_UNDER_EMULATOR
    GTEST_SKIP() << "the death test re-executes the test program, which the emulator cannot start without binfmt";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = [] {
        TempRoot root;
        root.write("/tmp/addin/file/LogFileMng.txt", "1,0,0\n");
        int out = open(root.path("/out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        auto finish = [&](int code, const char* why) {
            if (why != nullptr)
                std::fprintf(stderr, "%s\n", why);
            std::error_code ec;
            std::filesystem::remove_all(root.dir(), ec);
            _exit(code);
        };
        for (int s = 0; s < 16; ++s) {
            clear_monitor_flags(s);
            set_monitor_flag(s, s == 0 ? 1 : 0);
            take_monitor_flag_event(s);
        }
        mng_csv_file(0);
        auto recorded = [&](const char* value) {
            return tw_test::wait_until([&] { return root.read(kMain).find(value) != std::string::npos; }, 15000);
        };
        condition_table[0] = 5;
        if (!recorded(",5\n"))
            finish(2, "no first record");
        alloc_probe::fail_next_of_another_thread();
        if (!tw_test::wait_until([] { return alloc_probe::fired.load(); }, 15000))
            finish(3, "no pass ran");
        condition_table[0] = 6;
        if (!recorded(",6\n"))
            finish(4, "no record after the failed pass");
        std::fflush(stdout);
        if (csvlog_test::count_of(root.read("/out.txt"), "csv manager pass failed: std::bad_alloc\n") != 1)
            finish(5, "the failed pass is not reported once");
        finish(0, nullptr);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
