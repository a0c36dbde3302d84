// The transmitter table: line parsing, first load and reloads checked against
// our regbank server, and the monitoring-flag memory.
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"
#include "registers/registers.h"
#include "registry_fixture.h"
#include "slots/slots.h"
#include "support/alloc_probe.h"
#include "support/test_support.h"

namespace {

TEST(TransmitterLines, Parsing)
{
    struct Row {
        const char* legend;
        std::string text;
        std::vector<TransmitterLine> lines;
    };
    const std::string longName(260, 'x');
    // clang-format off
    const std::vector<Row> rows = {
        {"slot, index and a name with blanks", "2,5,Press A\n", {{2, 5, "Press A"}}},
        {"no name", "3,9999\n", {{3, 9999, ""}}},
        {"slot only: index 9999", "5", {{5, 9999, ""}}},
        {"CR LF line end and further fields ignored", "7,3,Hall 2,extra\r\n", {{7, 3, "Hall 2"}}},
        {"empty field: the name moves into the index field", "4,,Press\n", {{4, 0, ""}}},
        {"empty field before a numeric third field", "4,,12,Name\n", {{4, 12, "Name"}}},
        {"leading separators skipped", ",,6,1,N\n", {{6, 1, "N"}}},
        {"slot 16 skipped", "16,1,x\n", {}},
        {"negative slot skipped", "-1,1,x\n", {}},
        {"slot without digits reads as 0", "abc,4,x\n", {{0, 4, "x"}}},
        {"empty and blank-separator lines skipped", "\n\r\n,,,\n", {}},
        {"index taken modulo 65536", "1,70000\n1,-1\n", {{1, 4464, ""}, {1, 65535, ""}}},
        {"several lines in file order", "0,0,A\n1,1,B\n0,2,C\n", {{0, 0, "A"}, {1, 1, "B"}, {0, 2, "C"}}},
        {"a line over 255 characters goes on as a further line",
         "1,2," + longName + "\n",
         {{1, 2, std::string(251, 'x')}, {0, 9999, ""}}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::vector<TransmitterLine> got = parse_transmitter_table(r.text);
        ASSERT_EQ(got.size(), r.lines.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].slot, r.lines[i].slot);
            EXPECT_EQ(got[i].originatorIndex, r.lines[i].originatorIndex);
            EXPECT_EQ(got[i].name, r.lines[i].name);
        }
    }
}

TEST(TransmitterLines, StreamKeepsEachSlotsLastLineWhateverTheChunks)
{
    // Legend per row; the stream must give, for any chunk size, each slot's
    // last line of the whole-text parsing, in the order of those lines.
    struct Row {
        const char* legend;
        std::string text;
        // clang-format off
    } rows[] = {
        {"plain lines", "0,0,A\n1,1,B\n3,9999\n"},
        {"a slot named twice: the later line, at its place", "0,0,A\n1,1,B\n0,2,C\n"},
        {"a long line cut into pieces", "2,1," + std::string(600, 'n') + "\n5,3,E\n"},
        {"no line feed at the end", "4,4,D"},
        {"a zero byte ends a line's text", std::string("6,2,Na\0me\n7,1\n", 15)},
        {"nothing but separators", "\n,,\r\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        std::vector<TransmitterLine> all = parse_transmitter_table(row.text);
        std::vector<TransmitterLine> expected;
        for (size_t i = 0; i < all.size(); ++i) {
            bool later = false;
            for (size_t j = i + 1; j < all.size(); ++j)
                later = later || all[j].slot == all[i].slot;
            if (!later)
                expected.push_back(all[i]);
        }
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{255}, row.text.size() + 1}) {
            TransmitterTableStream stream;
            for (size_t at = 0; at < row.text.size(); at += chunk)
                feed_transmitter_table(stream, row.text.data() + at, std::min(chunk, row.text.size() - at));
            std::vector<TransmitterLine> got = finish_transmitter_table(stream);
            ASSERT_EQ(got.size(), expected.size()) << "chunk " << chunk;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].slot, expected[i].slot) << "chunk " << chunk;
                EXPECT_EQ(got[i].originatorIndex, expected[i].originatorIndex) << "chunk " << chunk;
                EXPECT_EQ(got[i].name, expected[i].name) << "chunk " << chunk;
            }
        }
    }
}

constexpr uint32_t kIds[] = {0x0412A3F5, 0x80000001, 0x0000BEEF, 0x01020304};

class TransmitterTable : public RegistryFixture {
protected:
    void SetUp() override
    {
        RegistryFixture::SetUp();
        // The learned IDs as the receive thread's start-up load leaves them.
        for (uint32_t id : kIds)
            originator_append(id);
        start_server();
    }
};

TEST_F(TransmitterTable, FirstLoadPublishesAssignments)
{
    write_number(351, 1234);  // slot 5, column 1: must not keep a stale ID
    write_table("0,0,Press A\n1,1,Lathe\n3,9999\n4,,Press\n5,42,Far\n", 1000);
    const size_t mark = journal_mark();
    EXPECT_EQ(load(), 0);

    struct Row {
        const char* legend;
        uint16_t reg;
        int32_t value;
    };
    // clang-format off
    const Row numbers[] = {
        {"slot 0 monitored", 300, 1},
        {"slot 0 ID", 301, static_cast<int32_t>(kIds[0])},
        {"slot 0 results reset", 302, 99},
        {"slot 1 ID with the top bit set, as signed", 311, -2147483647},
        {"slot 3 unmonitored", 330, 0},
        {"slot 4: empty field, name read as index 0", 341, static_cast<int32_t>(kIds[0])},
        {"slot 5: index outside the list gives ID 0", 351, 0},
        {"slot 5 still counts as monitored", 350, 1},
    };
    // clang-format on
    for (const Row& r : numbers)
        EXPECT_EQ(server().number(r.reg), r.value) << r.legend;
    EXPECT_EQ(server().text(300), "Press A");
    EXPECT_EQ(server().text(307), "Lathe");
    EXPECT_EQ(facility_name(0), "Press A");
    EXPECT_EQ(facility_name(4), "");

    // Unmonitored at the first load: only column 0; slot 2 has no line at all.
    for (int reg : numbers_written_since(mark)) {
        EXPECT_FALSE(reg >= 331 && reg <= 339) << reg;
        EXPECT_FALSE(reg >= 320 && reg <= 329) << reg;
    }
    EXPECT_EQ(transmitterSlots[2].monitored.load(), 255);
    EXPECT_EQ(transmitterSlots[2].originatorIndex, 65535);
    EXPECT_EQ(get_monitor_flag(0), 1);
    EXPECT_EQ(get_monitor_flag(3), 0);
    EXPECT_EQ(get_monitor_flag(2), kFlagNotSet);
    EXPECT_EQ(last_monitor_flag_event(0), 0);  // first setting since start

    EXPECT_EQ(load(), 1);  // unchanged
}

TEST_F(TransmitterTable, RestartModeOneKeepsResultsOnlyAtTheFirstLoad)
{
    restartMode = 1;
    write_number(302, 7);
    write_table("0,0,Press A\n", 1000);
    const size_t mark = journal_mark();
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(server().number(300), 1);
    EXPECT_EQ(server().number(301), static_cast<int32_t>(kIds[0]));
    EXPECT_EQ(server().text(300), "Press A");
    EXPECT_EQ(server().number(302), 7);  // results kept
    EXPECT_EQ(journal_since(mark),
              (std::vector<std::string>{"-w 68330485 -t 301", "-w 1 -t 300", "-w Press A -s 300"}));

    // Only the first load keeps results: a slot that a later load gives a
    // transmitter starts from none, whatever the restart mode.
    write_number(312, 7);
    write_table("0,0,Press A\n1,1,Lathe\n", 1001);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(server().number(310), 1);
    EXPECT_EQ(server().number(312), 99) << "slot 1's stale result reset";
    EXPECT_EQ(server().number(302), 7) << "slot 0 untouched";
}

TEST_F(TransmitterTable, Reloads)
{
    write_table("0,0,Press A\n1,1,Lathe\n2,9999\n", 1000);
    ASSERT_EQ(load(), 0);

    {
        SCOPED_TRACE("a new transmitter in slot 2");
        write_number(322, 5);
        write_table("0,0,Press A\n1,1,Lathe\n2,2,Mill\n", 1001);
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(server().number(320), 1);
        EXPECT_EQ(server().number(321), static_cast<int32_t>(kIds[2]));
        EXPECT_EQ(server().number(322), 99);
        EXPECT_EQ(server().text(314), "Mill");
        EXPECT_EQ(last_monitor_flag_event(2), 1);
    }
    {
        SCOPED_TRACE("slot 0's transmitter replaced");
        for (int i = 0; i < 3; ++i)
            comm_monitor_pass();
        ASSERT_EQ(comm_counter(0), 177);
        write_number(302, 5);
        const size_t mark = journal_mark();
        write_table("0,3,Press A\n1,1,Lathe\n2,2,Mill\n", 1002);
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(server().number(301), static_cast<int32_t>(kIds[3]));
        EXPECT_EQ(server().number(302), 99);
        EXPECT_EQ(server().text(RegisterMap[0][kColCondName]), "--");
        EXPECT_EQ(comm_counter(0), 180);
        EXPECT_EQ(last_monitor_flag_event(0), 3);
        for (const std::string& w : journal_since(mark))
            EXPECT_EQ(w.find(" -t 300"), std::string::npos) << "column 0 unchanged: " << w;
    }
    {
        SCOPED_TRACE("slot 1 made unmonitored");
        const size_t mark = journal_mark();
        write_table("0,3,Press A\n1,9999\n2,2,Mill\n", 1003);
        EXPECT_EQ(load(), 0);
        std::vector<std::string> slot1;
        for (const std::string& w : journal_since(mark))
            if (w.find(" -t 31") != std::string::npos || w.find(" -s 307") != std::string::npos)
                slot1.push_back(w);
        EXPECT_EQ(slot1, (std::vector<std::string>{"-w 0 -t 310", "-w 99 -t 312", "-w 0 -t 313", "-w 0 -t 314",
                                                   "-w 0 -t 315", "-w 0 -t 316", "-w 0 -t 317", "-w 99 -t 318",
                                                   "-w 99 -t 319", "-w  -s 307"}));
        EXPECT_EQ(last_monitor_flag_event(1), 2);
        EXPECT_EQ(facility_name(1), "");
    }
    {
        SCOPED_TRACE("slot 2's facility name changed");
        const std::string graph = "/mnt/mmc/csv/OpeGraph.csv";
        const std::string before = root().read(graph);
        const size_t mark = journal_mark();
        write_table("0,3,Press A\n1,9999\n2,2,Mill B\n", 1004);
        EXPECT_EQ(load(), 0);
        std::vector<std::string> slot2;
        for (const std::string& w : journal_since(mark))
            if (w.find(" -t 32") != std::string::npos || w.find(" -s 314") != std::string::npos)
                slot2.push_back(w);
        EXPECT_EQ(slot2, std::vector<std::string>{"-w Mill B -s 314"});
        EXPECT_EQ(loadOutput.find("monitor_flag[2]"), std::string::npos) << loadOutput;
        // Listed for the title lines: a new title naming it.
        const std::string after = root().read(graph);
        ASSERT_GT(after.size(), before.size());
        EXPECT_NE(after.substr(before.size()).find("Mill B"), std::string::npos) << after;
    }
    for (bool watched : {true, false}) {
        // Two rewrites within one second, of the same size and with the same
        // modification time: each is loaded at the next pass, whether the
        // configuration cache watches the file or has to stat it.
        SCOPED_TRACE(watched ? "rewritten twice within a second, watched" : "rewritten twice within a second, stat'ed");
        config_file_watch(watched);
        for (const char* name : {"Other", "Mill C", "Mill B"}) {
            write_table(std::string("0,3,Press A\n1,9999\n2,2,") + name + "\n", 1005, 100000000);
            EXPECT_EQ(load(), 0) << name;
            EXPECT_EQ(server().text(314), name);
        }
        EXPECT_EQ(load(), 1) << "unchanged since";
        config_file_watch(true);
    }
    {
        SCOPED_TRACE("9999 replaced by 999: event 2 and a reset, column 0 untouched");
        write_number(312, 5);
        const size_t mark = journal_mark();
        write_table("0,3,Press A\n1,999\n2,2,Other\n", 1006);
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(server().number(312), 99);
        EXPECT_NE(loadOutput.find("monitor_flag[1]=0\n"), std::string::npos) << loadOutput;
        EXPECT_EQ(last_monitor_flag_event(1), 2);
        for (const std::string& w : journal_since(mark))
            EXPECT_EQ(w.find(" -t 310"), std::string::npos) << w;
    }
    {
        // A changed time is a change, whichever way it went (cp -p, rsync -t
        // or a backup put back leave an older one).
        SCOPED_TRACE("replaced by a file with an older modification time: loaded");
        write_table("0,3,Press A\n1,999\n2,2,Restored\n", 900);
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(server().text(314), "Restored");
        root().write("/tmp/table.new", "0,3,Press A\n1,999\n2,2,Older still\n");
        struct timespec times[2] = {{899, 0}, {899, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, root().path("/tmp/table.new").c_str(), times, 0), 0);
        ASSERT_EQ(std::rename(root().path("/tmp/table.new").c_str(), root().path(fixed::kMngTransmitter).c_str()), 0);
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(server().text(314), "Older still");
    }
}

TEST_F(TransmitterTable, MissingFile)
{
    EXPECT_EQ(load(), 255);
    EXPECT_EQ(loadOutput, "fail: read monitor file\n");
    EXPECT_EQ(load(), 255);  // still a first load
    EXPECT_EQ(loadOutput, "fail: read monitor file\n");
    write_table("0,0,Press A\n", 1000);
    EXPECT_EQ(load(), 0);

    // Gone at a reload: reported once, the slots stay as they are.
    ASSERT_EQ(unlink(root().path(fixed::kMngTransmitter).c_str()), 0);
    EXPECT_EQ(load(), 255);
    EXPECT_EQ(loadOutput, "fail: read monitor file\n");
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(loadOutput, "");
    EXPECT_EQ(transmitterSlots[0].monitored.load(), 1);
    EXPECT_EQ(facility_name(0), "Press A");

    // Back with the text and the modification time it had: loaded again all the same.
    write_table("0,0,Press A\n", 1000);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(loadOutput, "") << "nothing changed for the slots";

    // A FIFO in its place is not read (it would stall the receive loop): it
    // reads as a missing file.
    ASSERT_EQ(unlink(root().path(fixed::kMngTransmitter).c_str()), 0);
    ASSERT_EQ(mkfifo(root().path(fixed::kMngTransmitter).c_str(), 0600), 0);
    EXPECT_EQ(load(), 255);
    EXPECT_EQ(transmitterSlots[0].monitored.load(), 1);
    ASSERT_EQ(unlink(root().path(fixed::kMngTransmitter).c_str()), 0);
    write_table("0,9999\n", 1000);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(transmitterSlots[0].monitored.load(), 0);
}

TEST(MonitorFlags, Events)
{
    struct Row {
        const char* legend;
        uint8_t flag;
        uint8_t event;
    };
    // clang-format off
    const Row rows[] = {
        {"first setting since start", 1, 0},
        {"same flag 1 again: transmitter changed", 1, 3},
        {"monitoring stopped", 0, 2},
        {"still not monitored", 0, 2},
        {"monitoring started", 1, 1},
    };
    // clang-format on
    // Once a load has started the CSV manager in this process it takes the
    // events itself; the take is then checked only as far as it can be.
    const bool exact = !csvManagerMayRun;
    clear_monitor_flags(6);
    take_monitor_flag_event(6);
    tw_test::CaptureStdout out;
    for (const Row& r : rows) {
        set_monitor_flag(6, r.flag);
        EXPECT_EQ(get_monitor_flag(6), r.flag) << r.legend;
        EXPECT_EQ(last_monitor_flag_event(6), r.event) << r.legend;
        const uint8_t taken = take_monitor_flag_event(6);
        if (exact)
            EXPECT_EQ(taken, r.event) << r.legend;
        else
            EXPECT_TRUE(taken == r.event || taken == 0) << r.legend;
        EXPECT_EQ(take_monitor_flag_event(6), 0) << r.legend;  // taken
    }
    EXPECT_EQ(out.take(),
              "monitor_flag[6]=1\nmonitor_flag[6]=1\nmonitor_flag[6]=0\nmonitor_flag[6]=0\n"
              "monitor_flag[6]=1\n");
    set_monitor_flag(16, 1);  // ignored
    EXPECT_EQ(get_monitor_flag(16), kFlagNotSet);
    EXPECT_EQ(take_monitor_flag_event(16), 0);

    clear_monitor_flags(6);
    EXPECT_EQ(get_monitor_flag(6), kFlagNotSet);
}

// Other threads read a facility name while a reload replaces it: each read
// is one whole name, never a torn or released one (run under TSan/ASan too).
TEST(FacilityNames, ReadWhileReplaced)
{
    const std::string a(100, 'a');
    const std::string b(200, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            std::string name = facility_name(8);
            if (!name.empty() && name != a && name != b)
                ++bad;
        }
    });
    for (int i = 0; i < 20000; ++i)
        set_facility_name(8, i % 2 == 0 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    set_facility_name(8, "");
    EXPECT_EQ(facility_name(8), "");
    EXPECT_EQ(facility_name(16), "");
}

}  // namespace

TEST_F(TransmitterTable, OnlyTheLastLineOfASlotCounts)
{
    // A damaged file: a 1000-character line is read as pieces that all name
    // slot 0 (no digits); each piece applied in turn would reset the slot
    // and rewrite its registers while reception waits. Slot 1 named twice
    // ends as its last line says, with that line's ID in its register.
    write_table("0,0,Press A\n1,1,Lathe\n", 1000);
    ASSERT_EQ(load(), 0);
    write_table("0,0,Press A\n" + std::string(1000, 'x') + "\n1,2,Other\n1,1,Lathe\n", 1002);
    const size_t mark = journal_mark();
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(transmitterSlots[0].monitored.load(), 0);
    EXPECT_EQ(transmitterSlots[1].monitored.load(), 1);
    EXPECT_EQ(transmitterSlots[1].originatorIndex, 1);
    EXPECT_EQ(server().number(RegisterMap[1][kColOriginator]), static_cast<int32_t>(kIds[1]));
    EXPECT_EQ(facility_name(1), "Lathe");
    // Slot 0 unassigned once: column 0, columns 2..9, its empty name.
    EXPECT_EQ(journal_since(mark).size(), 10u);
}

TEST_F(TransmitterTable, HugeFileIsReadWithBoundedMemory)
{
    // 16 MB of garbage without a line feed (pieces that all read as slot 0)
    // before the real lines: read whole into memory, a file like this ends
    // the daemon with bad_alloc on a small controller.
    std::string garbage(16 << 20, 'x');
    write_table(garbage + "\n0,2,Press A\n3,1,Oven\n", 1000);
    garbage.clear();
    garbage.shrink_to_fit();
    alloc_probe::start_tracking();
    int result = load();
    size_t largest = alloc_probe::stop_tracking();
    EXPECT_EQ(result, 0);
    EXPECT_LT(largest, 64u * 1024) << "the largest single allocation of the load";
    EXPECT_EQ(transmitterSlots[0].originatorIndex, 2);
    EXPECT_EQ(facility_name(0), "Press A");
    EXPECT_EQ(server().number(RegisterMap[3][kColOriginator]), static_cast<int32_t>(kIds[1]));
    EXPECT_EQ(facility_name(3), "Oven");
}
