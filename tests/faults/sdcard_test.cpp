// The SD card read-only and full: the state log records wait in /tmp until
// the card takes them, none is lost, cut or handed over twice, and the daemon
// goes on meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "faults/plant.h"

using faults::count_of;
using faults::direct_telegram;
using faults::Plant;
using faults::SmallDisk;

namespace {

constexpr unsigned kGreen = 0x04;

std::string records(int from, int count)
{
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "\"2019/07/01 08:30:05\",\"0412A001\",\"1D00F000\",-60,3," + std::to_string(i) + ",0,0,1,0,0\n";
    return text;
}

int run_writeback(const tw_test::TempRoot& root)
{
    int status = -1;
    tw_test::run("TIDEWARDEN_ROOT='" + root.dir() + "' sh '" + root.path(fixed::kWritebackScript) + "' 2>/dev/null",
                 &status);
    return status;
}

}  // namespace

TEST(FaultsSdCard, WritebackScriptOnAReadOnlyAndAFullCard)
{
    Plant p;
    SmallDisk disk(p.root.path("/mnt/mmc"), "16k");
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::filesystem::create_directories(p.root.path(fixed::kStateLogBackupDir));
    const std::string sdBefore = "\xEF\xBB\xBFheader\n" + records(0, 10);
    p.root.write(fixed::kSdStateLog, sdBefore);
    const std::string tmp = records(10, 100);  // more than the card has room for
    p.root.write(fixed::kTmpStateLog, tmp);

    struct Row {
        const char* legend;
        bool readOnly;
        bool full;
    };
    // clang-format off
    const Row rows[] = {
        {"read-only card: nothing appended, the records stay in /tmp", true, false},
        {"full card: no record half appended, the records stay in /tmp", false, true},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        if (row.full) {
            // The rest of the card in whole pages: the SD log can only grow
            // within its last page, so an append stops halfway.
            tw_test::run("dd if=/dev/zero of='" + p.root.path("/mnt/mmc/filler") + "' bs=4096 2>/dev/null");
        }
        ASSERT_TRUE(disk.read_only(row.readOnly));
        EXPECT_NE(run_writeback(p.root), 0);
        EXPECT_EQ(p.root.read(fixed::kSdStateLog), sdBefore);
        EXPECT_EQ(p.root.read(fixed::kTmpStateLog), tmp);
        ASSERT_TRUE(disk.read_only(false));
        std::filesystem::remove(p.root.path("/mnt/mmc/filler"));
    }

    // Room again: every record once, in order, and the temporary file gone.
    EXPECT_EQ(run_writeback(p.root), 0);
    EXPECT_EQ(p.root.read(fixed::kSdStateLog), sdBefore + tmp);
    EXPECT_FALSE(p.root.exists(fixed::kTmpStateLog));
}

TEST(FaultsSdCard, DaemonKeepsRecordsInTmpUntilTheCardTakesThem)
{
    // The card is read-only at start, then writable but full, then has room.
    // The write-back thread's first pass (60 s after start) must find it
    // writable and hand over every record once; the operation graph begins
    // its file as soon as it can. The test waits for that one pass.
    Plant p;
    SmallDisk disk(p.root.path("/mnt/mmc"), "64k");
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::filesystem::create_directories(p.root.path(fixed::kStateLogBackupDir));
    ASSERT_TRUE(disk.read_only(true));
    auto started = std::chrono::steady_clock::now();
    p.start();

    int sent = 0;
    auto telegram = [&] {
        // Alternating conditions: each telegram is also an operation graph change.
        p.send(direct_telegram(0, sent % 2 == 0 ? kGreen : 0x00));
        ++sent;
        ASSERT_TRUE(p.wait_records(sent, 8000)) << p.out();
    };
    telegram();
    telegram();
    EXPECT_EQ(p.tmp_records(), 2);
    EXPECT_FALSE(p.root.exists(fixed::kSdStateLog));
    EXPECT_TRUE(p.running());

    ASSERT_TRUE(disk.read_only(false));
    tw_test::run("dd if=/dev/zero of='" + p.root.path("/mnt/mmc/filler") + "' bs=4096 2>/dev/null");
    telegram();
    telegram();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // graph passes on the full card
    EXPECT_EQ(p.tmp_records(), 4);
    EXPECT_TRUE(p.running());

    std::filesystem::remove(p.root.path("/mnt/mmc/filler"));
    telegram();
    ASSERT_TRUE(tw_test::wait_until([&] { return p.sd_records() == 5; },
                                    70000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - started)
                                                                 .count())))
        << p.out();
    EXPECT_TRUE(tw_test::wait_until([&] { return !p.root.exists(fixed::kTmpStateLog); }, 2000));
    const std::string sd = p.root.read(fixed::kSdStateLog);
    EXPECT_EQ(sd.rfind("\xEF\xBB\xBF\"", 0), 0u) << sd;
    EXPECT_EQ(count_of(sd, "\n"), 6) << sd;  // header and five records, none cut
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(count_of(sd, ",\"0412A001\",\"1D00" + std::string(i % 2 == 0 ? "F0" : "00") + "00\","),
                  i % 2 == 0 ? 3 : 2);

    // The operation graph file began once the card had room: whole lines only.
    const std::string graph = p.root.read("/mnt/mmc/csv/OpeGraph.csv");
    EXPECT_EQ(graph.rfind("\xEF\xBB\xBF# __title_rec__", 0), 0u) << graph << p.out();
    EXPECT_FALSE(graph.empty() || graph.back() != '\n') << graph;
    EXPECT_TRUE(p.running());
}
