// Tests of the CSV file rules against files in a temporary root: the setting
// file, counting and pruning without a scratch file, record dates, the age
// check and the hand-over to our switch scripts.
#include "csvlog/opegraph/opegraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "csvlog/csvlog_test_util.h"
#include "daemon/daemon.h"

using csvlog_test::at;
using tw_test::CaptureStdout;
using tw_test::TempRoot;

namespace {

constexpr const char* kSetting = "/tmp/addin/file/LogFileMng.txt";
// The patterns given to the counting and pruning functions start below /mnt/mmc/csv, so
// "StateLog/StateLog_*.csv" addresses this same directory.
constexpr const char* kBackups = "/mnt/mmc/csv/StateLog";

TEST(ReadSwitchSetting, FileCasesAndMissingFile)
{
    TempRoot root;
    struct Row {
        const char* legend;
        const char* content;  // nullptr: no file
        int weekday, hour, minute;
        // An empty file and a missing one both give 1, 0, 0; the message on stdout is the only
        // thing that tells the two cases apart.
        bool message;
        // clang-format off
    } rows[] = {
        {"Wednesday 12:30", "3,12,30\n", 3, 12, 30, false},
        {"missing file: Monday 00:00 and the message", nullptr, 1, 0, 0, true},
        {"weekday only", "2\n", 2, 0, 0, false},
        {"weekday 7 kept", "7,0,0\n", 7, 0, 0, false},
        {"empty file: defaults, no message", "", 1, 0, 0, false},
        {"only the first line, at most 31 characters", "2,3,,,,,,,,,,,,,,,,,,,,,,,,,,,,9\n4,4,4\n", 2, 3, 0, false},
    };
    // clang-format on
    for (const Row& r : rows) {
        // The rows share one root, so the file of the row before has to go, or the row without
        // content would read that one. In the first row there is nothing to unlink and the failure
        // is ignored.
        unlink(root.path(kSetting).c_str());
        if (r.content != nullptr)
            root.write(kSetting, r.content);
        // A capture for each row, opened before the call, ties the text to that row alone.
        CaptureStdout out;
        SwitchSetting s = read_switch_setting();
        std::string text = out.take();
        EXPECT_EQ(s.weekday, r.weekday) << r.legend;
        EXPECT_EQ(s.hour, r.hour) << r.legend;
        // In the long row the run of commas counts as one separator, so the 9 would become the
        // minute if the whole line were read. Expecting 0 shows that it lies beyond the length
        // limit.
        EXPECT_EQ(s.minute, r.minute) << r.legend;
        EXPECT_EQ(text, r.message ? "fail: read switching setting file\n" : "") << r.legend;
    }
}

// Between the calls the setting file is rewritten without telling the function, so a cached
// setting would fail the last check.
TEST(IsSwitchTime, ReadsTheSettingAtEveryCall)
{
    TempRoot root;
    root.write(kSetting, "3,12,30\n");
    std::tm before = at(2019, 7, 3, 12, 29, 59);
    std::tm first = at(2019, 7, 3, 12, 30, 0);
    std::tm later = at(2019, 7, 3, 12, 30, 59);
    EXPECT_TRUE(is_switch_time(first, &before));
    // The previous call already fell in 12:30, so 59 seconds later there is no second switch.
    EXPECT_FALSE(is_switch_time(later, &first));
    // The time matches the setting, but without a previous call there is nothing to show that the
    // minute has just begun.
    EXPECT_FALSE(is_switch_time(first, nullptr));
    root.write(kSetting, "3,12,31\n");
    std::tm next = at(2019, 7, 3, 12, 31, 0);
    // With the old setting of 12:30 a call at 12:31:00 would be false; it is true only because the
    // file is read again.
    EXPECT_TRUE(is_switch_time(next, &later)) << "a changed setting takes effect at the next call";
}

// Backups named StateLog_<n>.csv with modification times 1000 + n.
void make_backups(const TempRoot& root, int count)
{
    for (int n = 1; n <= count; ++n) {
        // One digit completes the six-digit stamp, so count must stay below 10 for the names to
        // keep that shape and sort by age.
        std::string name = std::string(kBackups) + "/StateLog_19070" + std::to_string(n) + ".csv";
        root.write(name, "x\n");
        // Explicit times ten seconds apart, 1010 for the first file and 1080 for the eighth, make
        // the age order independent of how fast the files are written.
        csvlog_test::set_mtime(root.path(name), 1000 + n * 10);
    }
}

// One call removes at most three files, even when more are over the maximum. With eight backups
// and a maximum of 4 the first call leaves five, and it takes a second call to get down to four.
TEST(Pruning, RemovesTheThreeOldestPerCall)
{
    TempRoot root;
    make_backups(root, 8);
    // Lies in the same directory but does not match the pattern, so it must be neither counted nor
    // removed.
    root.write(std::string(kBackups) + "/other.csv", "not a backup\n");
    EXPECT_EQ(count_csv_files("StateLog/StateLog_*.csv"), 8);
    CaptureStdout out;
    remove_oldest_csv("StateLog/StateLog_*.csv", 4);
    std::string dir = root.path(kBackups);
    // The text pins the order of removal, oldest first, as well as the exact format with its blank
    // before the line break.
    EXPECT_EQ(out.take(), "remove csv " + dir + "/StateLog_190701.csv \n" + "remove csv " + dir +
                              "/StateLog_190702.csv \n" + "remove csv " + dir + "/StateLog_190703.csv \n");
    EXPECT_EQ(count_csv_files("StateLog/StateLog_*.csv"), 5);
    EXPECT_TRUE(root.exists(std::string(kBackups) + "/other.csv"));
    // Five files are one over the maximum, so only StateLog_190704.csv goes: the three per call
    // are a limit, not a fixed number.
    remove_oldest_csv("StateLog/StateLog_*.csv", 4);
    EXPECT_EQ(csvlog_test::list_dir(dir),
              (std::vector<std::string>{"StateLog_190705.csv", "StateLog_190706.csv", "StateLog_190707.csv",
                                        "StateLog_190708.csv", "other.csv"}));
}

TEST(Pruning, NoMatchAndAtTheMaximum)
{
    TempRoot root;
    EXPECT_EQ(count_csv_files("StateLog/StateLog_*.csv"), 0);
    // A directory the test has not created counts as 0, just like one without a match.
    EXPECT_EQ(count_csv_files("Missing/StateLog_*.csv"), 0);
    make_backups(root, 4);
    CaptureStdout out;
    // The maximum is inclusive: exactly four files with a maximum of 4 leave nothing to remove and
    // nothing to print.
    remove_oldest_csv("StateLog/StateLog_*.csv", 4);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(count_csv_files("StateLog/StateLog_*.csv"), 4);
}

TEST(Pruning, EqualTimesGoInListingOrder)
{
    TempRoot root;
    for (const char* n : {"StateLog_190701.csv", "StateLog_190702.csv"}) {
        root.write(std::string(kBackups) + "/" + n, "x\n");
        // The same time on both files takes age out of the decision, leaving the names to settle
        // it.
        csvlog_test::set_mtime(root.path(std::string(kBackups) + "/" + n), 5000);
    }
    remove_oldest_csv("StateLog/StateLog_*.csv", 1);
    // A listing newest first lists equal times by name; its last line goes.
    EXPECT_TRUE(root.exists(std::string(kBackups) + "/StateLog_190701.csv"));
    EXPECT_FALSE(root.exists(std::string(kBackups) + "/StateLog_190702.csv"));
}

// The number after the date has to be compared as a number. Listed as text with equal times, the
// names run -10, -2, -3 and then the one without a number, so dropping the last two would lose -3
// and keep the older -2.
TEST(Pruning, BackupsOfOneDateWithEqualTimesGoInTheOrderMade)
{
    TempRoot root;
    const char* names[] = {"StateLog_241027.csv", "StateLog_241027-2.csv", "StateLog_241027-3.csv",
                           "StateLog_241027-10.csv"};
    for (const char* n : names) {
        root.write(std::string(kBackups) + "/" + n, "x\n");
        csvlog_test::set_mtime(root.path(std::string(kBackups) + "/" + n), 5000);
    }
    CaptureStdout out;
    remove_oldest_csv("StateLog/StateLog_*.csv", 2);
    out.take();
    // The file without a number counts as the first of its date and goes together with -2. The
    // expected list has -10 ahead of -3 because list_dir sorts as text.
    EXPECT_EQ(csvlog_test::list_dir(root.path(kBackups)),
              (std::vector<std::string>{"StateLog_241027-10.csv", "StateLog_241027-3.csv"}));
}

TEST(Pruning, PlantedFilesInTmpAndLinksAreNeverFollowed)
{
    TempRoot root;
    // A victim outside the backups, named by a planted scratch file and by a
    // link that matches the pattern: neither may lead to its removal.
    root.write("/etc/victim.csv", "precious\n");
    root.write("/tmp/log_data.tmp", root.path("/etc/victim.csv"));
    make_backups(root, 6);
    // The name matches the pattern, so only the file type can keep the link out of the count.
    std::string link = root.path(std::string(kBackups) + "/StateLog_000000.csv");
    ASSERT_EQ(symlink(root.path("/etc/victim.csv").c_str(), link.c_str()), 0);
    EXPECT_EQ(count_csv_files("StateLog/StateLog_*.csv"), 6) << "a link is not a backup";
    CaptureStdout out;
    remove_oldest_csv("StateLog/StateLog_*.csv", 4);
    out.take();
    EXPECT_EQ(root.read("/etc/victim.csv"), "precious\n");
    EXPECT_EQ(root.read("/tmp/log_data.tmp"), root.path("/etc/victim.csv")) << "no scratch file is used";
    EXPECT_TRUE(root.exists(std::string(kBackups) + "/StateLog_000000.csv"));
    // Six backups less two make four. Had the link been counted, seven files would have been three
    // over the maximum, and the three oldest, all real backups, would have gone.
    EXPECT_EQ(count_csv_files("StateLog/StateLog_*.csv"), 4);
}

// Index 0 is the main file and 1 to 6 are the groups; an index on either side of that range gives
// an empty path instead of a made-up name.
TEST(GraphFiles, PathsOfTheSevenFiles)
{
    TempRoot root;
    std::string csv = root.path("/mnt/mmc/csv");
    EXPECT_EQ(graph_file_path(0), csv + "/OpeGraph.csv");
    EXPECT_EQ(graph_file_path(1), csv + "/OpeGraph2-1.csv");
    EXPECT_EQ(graph_file_path(6), csv + "/OpeGraph2-6.csv");
    EXPECT_EQ(graph_file_path(7), "");
    EXPECT_EQ(graph_file_path(-1), "");
}

TEST(GraphFiles, FirstRecordDateAndAge)
{
    TempRoot root;
    std::tm now = at(2020, 1, 4, 9, 0, 0);
    // The UTF-8 byte order mark stands before the first title line, so the reader has to recognise
    // that line as a title in spite of the three bytes ahead of it.
    const std::string bom = "\xEF\xBB\xBF";
    struct Row {
        const char* legend;
        // Serves both as the argument of graph_file_path and as the bit number in the mask of old
        // files.
        int index;
        std::string content;
        bool old;
        // clang-format off
    } rows[] = {
        {"main file, first record 8 days old", 0, bom + "# __title_rec__,A\n2019/12/27 10:00:00,1\n", true},
        {"group 1, first record 7 days old", 1, bom + "# __title_rec__\n2019/12/28 23:59:59\n", false},
        {"group 2, title line only", 2, bom + "# __title_rec__,x(1st)\n", true},
        {"group 3, empty file", 3, "", true},
        {"group 4, second title before the first record", 4,
         bom + "# __title_rec__,A(1st)\n# __title_rec__,B(1st)\n2020/01/03 00:00:00,1\n", false},
        {"group 5, a later record does not count", 5,
         bom + "# __title_rec__\n2019/12/01 00:00:00\n2020/01/04 00:00:00\n", true},
    };
    // clang-format on
    uint8_t expected = 0;
    for (const Row& r : rows) {
        std::string path = graph_file_path(r.index);
        // graph_file_path returns the full path, while write takes one inside the root, so the
        // root's own prefix is cut off first.
        root.write(path.substr(root.dir().size()), r.content);
        EXPECT_EQ(is_older_than_week(read_first_record_date(path), now), r.old) << r.legend;
        // Rows 0, 2, 3 and 5 are old, which builds the mask 1 + 4 + 8 + 32 = 45, or 0x2D.
        if (r.old)
            expected |= static_cast<uint8_t>(1u << r.index);
    }
    // A missing file yields no date, the same answer as a file without records, so the date alone
    // cannot tell the two apart.
    EXPECT_FALSE(read_first_record_date(root.path("/mnt/mmc/csv/none.csv")).has_value());
    // Runs after the loop because it looks at all the files at once. Bit 6 must stay clear: a file
    // without a record is old, but a file that does not exist is not there to be switched.
    EXPECT_EQ(find_old_graph_files(now), expected) << "group 6 missing: not listed";
}

TEST(GraphFiles, SwitchHandsExistingFilesToTheScripts)
{
    TempRoot root;
    csvlog_test::install_scripts(root);
    root.write("/mnt/mmc/csv/OpeGraph.csv", "main\n");
    root.write("/mnt/mmc/csv/OpeGraph2-2.csv", "group two\n");
    CaptureStdout out;
    // The mask asks for all seven files although only two exist.
    uint8_t done = switch_graph_files(0x7F);
    std::string text = out.take();
    // Bits 0 and 2, for the main file and group 2: the result reports the files handed over, not
    // those asked for.
    EXPECT_EQ(done, 0x05);
    EXPECT_EQ(text, "backup csv " + graph_file_path(0) + " \n" + "backup g2 csv " + graph_file_path(2) + " \n");
    EXPECT_FALSE(root.exists("/mnt/mmc/csv/OpeGraph.csv"));
    EXPECT_FALSE(root.exists("/mnt/mmc/csv/OpeGraph2-2.csv"));
    auto mains = csvlog_test::list_dir(root.path("/mnt/mmc/csv/OpeGraph"));
    auto groups = csvlog_test::list_dir(root.path("/mnt/mmc/csv/OpeGraph2"));
    ASSERT_EQ(mains.size(), 1u);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(root.read("/mnt/mmc/csv/OpeGraph/" + mains[0]), "main\n");
    EXPECT_EQ(root.read("/mnt/mmc/csv/OpeGraph2/" + groups[0]), "group two\n");
    // The rest of the name is the time of the switch, taken here from the real clock, so only the
    // beginning can be compared. A result of 0 from rfind with start 0 means the name begins with
    // that text.
    EXPECT_EQ(mains[0].rfind("OpeGraph_", 0), 0u);
    EXPECT_EQ(groups[0].rfind("OpeGraph2-2_", 0), 0u);
    EXPECT_EQ(switch_graph_files(0x7F), 0) << "no files left: nothing handed over";
}

TEST(Scripts, GroupScriptValidatesItsNumber)
{
    TempRoot root;
    csvlog_test::install_scripts(root);
    root.write("/mnt/mmc/csv/OpeGraph2-1.csv", "g1\n");
    for (const char* arg : {"0", "7", "1x", "", "../1", "-1"}) {
        // Starts at a value other than the expected 2, so a status that was not filled in fails
        // the check.
        int status = 0;
        // The single quotes keep the empty argument as an argument; without them the shell would
        // drop it and the script would be called with none.
        tw_test::run(shell_quote(root.path("/tmp/addin/switch_OpeGraph2.sh")) + " '" + arg + "' 2>/dev/null", &status);
        EXPECT_EQ(status, 2) << "argument '" << arg << "'";
    }
    // Group 1 has a file on purpose: if "1x" were taken for 1, the file would be moved and this
    // would fail.
    EXPECT_TRUE(root.exists("/mnt/mmc/csv/OpeGraph2-1.csv"));
}

// The night daylight saving ends in Berlin shows 02:30:05 twice, an hour
// apart; a date stand-in on PATH gives the scripts that clock. Each switch
// keeps its own backup, also a third one within the same second.
TEST(Scripts, DaylightSavingNightSwitchesKeepEveryBackup)
{
    TempRoot root;
    csvlog_test::install_scripts(root);
    const std::string realDate = tw_test::run("command -v date | tr -d '\\n'");
    ASSERT_FALSE(realDate.empty());
    root.write("/bin/date", "#!/bin/sh\nexec " + realDate + " -d \"@$(cat \"$CLOCK\")\" \"$@\"\n");
    chmod(root.path("/bin/date").c_str(), 0755);
    std::tm summer = at(2024, 10, 27, 0, 30, 5);  // UTC: 02:30:05 summer time
    // 00:30:05 UTC is 02:30:05 at two hours ahead; 3600 seconds later it is 01:30:05 UTC, which at
    // one hour ahead is 02:30:05 again.
    const time_t first = timegm(&summer);
    struct Row {
        const char* legend;
        time_t utc;
        const char* content;
        // clang-format off
    } rows[] = {
        {"02:30:05 summer time", first, "first\n"},
        {"02:30:05 winter time, an hour later", first + 3600, "second\n"},
        {"again within that second", first + 3600, "third\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        root.write("/clock", std::to_string(static_cast<long long>(row.utc)));
        for (int n : {0, 3}) {
            std::string file = n == 0 ? "/mnt/mmc/csv/OpeGraph.csv" : "/mnt/mmc/csv/OpeGraph2-3.csv";
            // Each switch moves its file away, so a new one is written before every run; its text
            // later shows which switch made which backup.
            root.write(file, row.content);
            std::string script = n == 0 ? "switch_OpeGraph.sh" : "switch_OpeGraph2.sh 3";
            int status = -1;
            tw_test::run("TZ=Europe/Berlin CLOCK='" + root.path("/clock") + "' PATH='" + root.path("/bin") +
                             "':\"$PATH\" sh " + root.path("/tmp/addin/") + script,
                         &status);
            EXPECT_EQ(status, 0) << row.legend;
            EXPECT_FALSE(root.exists(file)) << row.legend;
        }
    }
    for (const std::string prefix : {"OpeGraph/OpeGraph", "OpeGraph2/OpeGraph2-3"}) {
        // The stamp is the local time as yymmddHHMMSS. All three switches share it, so only the
        // number added to a taken name keeps the backups apart.
        const std::string base = "/mnt/mmc/csv/" + prefix + "_241027023005";
        EXPECT_EQ(root.read(base + ".csv"), "first\n") << prefix;
        EXPECT_EQ(root.read(base + "_2.csv"), "second\n") << prefix;
        EXPECT_EQ(root.read(base + "_3.csv"), "third\n") << prefix;
    }
}

TEST(Scripts, SwitchKeepsEightBackupsAndNeverOverwritesOne)
{
    TempRoot root;
    csvlog_test::install_scripts(root);
    // Ten old backups, one of them named as a switch within this second would be.
    for (int n = 0; n < 10; ++n)
        root.write("/mnt/mmc/csv/OpeGraph/OpeGraph_1001010000" + std::to_string(10 + n) + ".csv", "old\n");
    root.write("/mnt/mmc/csv/OpeGraph.csv", "first\n");
    tw_test::run(shell_quote(root.path("/tmp/addin/switch_OpeGraph.sh")));
    root.write("/mnt/mmc/csv/OpeGraph.csv", "second\n");
    tw_test::run(shell_quote(root.path("/tmp/addin/switch_OpeGraph.sh")));
    auto names = csvlog_test::list_dir(root.path("/mnt/mmc/csv/OpeGraph"));
    // The first switch makes eleven files and prunes the stamps ending in 10, 11 and 12; the
    // second makes nine and prunes 13. Six old files and the two new ones remain.
    ASSERT_EQ(names.size(), 8u);
    EXPECT_EQ(names[0], "OpeGraph_100101000014.csv") << "the oldest went first";
    std::string contents;
    for (const auto& n : names)
        contents += root.read("/mnt/mmc/csv/OpeGraph/" + n);
    // The new names depend on the real clock, so the joined contents are searched instead of a
    // particular file.
    EXPECT_NE(contents.find("first\n"), std::string::npos);
    EXPECT_NE(contents.find("second\n"), std::string::npos);
    // No file left: the script does nothing and succeeds.
    int status = -1;
    tw_test::run(shell_quote(root.path("/tmp/addin/switch_OpeGraph.sh")), &status);
    EXPECT_EQ(status, 0);
}

// The file a switch has just moved is never pruned, wherever the clock puts
// its name among the eight backups there: it is kept and the oldest others go.
TEST(Scripts, SwitchNeverPrunesTheFileItJustMoved)
{
    TempRoot root;
    csvlog_test::install_scripts(root);
    const std::string realDate = tw_test::run("command -v date | tr -d '\\n'");
    ASSERT_FALSE(realDate.empty());
    root.write("/bin/date", "#!/bin/sh\nexec " + realDate + " -d \"@$(cat \"$CLOCK\")\" \"$@\"\n");
    chmod(root.path("/bin/date").c_str(), 0755);
    auto utc = [](int y, int mo, int d, int h, int mi, int sec) {
        std::tm t = at(y, mo, d, h, mi, sec);
        return static_cast<long long>(timegm(&t));
    };
    struct Row {
        const char* legend;
        std::vector<std::string> backups;  // stamps of the eight backups there
        long long clock;                   // UTC seconds the date stand-in shows
        // The stamp is in Berlin time: 01:10:00 UTC after the change gives 021000. In the last row
        // the name without a number is free, yet the file takes _10, one past the highest number
        // there.
        std::string moved;                 // the stamp the moved file takes
        // Eight backups and the moved file make nine, so exactly one has to go. In the first two
        // rows the moved file has the lowest stamp, and pruning by name alone would pick it.
        std::string pruned;                // the one backup removed
        // clang-format off
    } rows[] = {
        {"the clock behind every backup (reset to 2000 at a power cut)",
         {"240901000000", "240908000000", "240915000000", "240922000000", "240929000000", "241006000000",
          "241013000000", "241020000000"},
         utc(2000, 1, 1, 0, 0, 5), "000101010005", "240901000000"},
        {"the repeated daylight-saving hour, after eight switches in its first pass (monitoring changed)",
         {"241027021500", "241027022000", "241027022500", "241027023000", "241027023500", "241027024000",
          "241027024500", "241027025000"},
         utc(2024, 10, 27, 1, 10, 0), "241027021000", "241027021500"},
        {"the same second twice, after the earlier ones of that second were pruned",
         {"241027023005_2", "241027023005_3", "241027023005_4", "241027023005_5", "241027023005_6",
          "241027023005_7", "241027023005_8", "241027023005_9"},
         utc(2024, 10, 27, 1, 30, 5), "241027023005_10", "241027023005_2"},
    };
    // clang-format on
    const std::string dir = "/mnt/mmc/csv/OpeGraph/";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // Removes the whole directory, hidden files included, so no row sees backups or a recorded
        // order from the row before.
        tw_test::run("rm -rf '" + root.path(dir) + "'");
        for (const std::string& stamp : row.backups)
            root.write(dir + "OpeGraph_" + stamp + ".csv", "records of " + stamp + "\n");
        root.write("/clock", std::to_string(row.clock));
        root.write("/mnt/mmc/csv/OpeGraph.csv", "the week's records\n");
        int status = -1;
        tw_test::run("TZ=Europe/Berlin CLOCK='" + root.path("/clock") + "' PATH='" + root.path("/bin") +
                         "':\"$PATH\" sh " + root.path("/tmp/addin/switch_OpeGraph.sh"),
                     &status);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(root.exists("/mnt/mmc/csv/OpeGraph.csv"));
        EXPECT_EQ(root.read(dir + "OpeGraph_" + row.moved + ".csv"), "the week's records\n");
        EXPECT_EQ(csvlog_test::list_dir(root.path(dir)).size(), 8u);
        for (const std::string& stamp : row.backups)
            EXPECT_EQ(root.exists(dir + "OpeGraph_" + stamp + ".csv"), stamp != row.pruned) << stamp;
    }
}

// Switches in a row with the clock behind, ahead and set back (libfaketime
// gives the scripts that clock), and many within one second: after every
// switch the backups kept are the eight made last, whatever their names say.
TEST(Scripts, SwitchesKeepTheEightMadeLastWhateverTheClock)
{
    const std::string faketime = csvlog_test::libfaketime();
    // Checked before any set-up, because without the library there is no way to give the scripts
    // these clocks.
    if (faketime.empty())
        GTEST_SKIP() << "libfaketime is not installed (Debian package libfaketime)";
    TempRoot root;
    csvlog_test::install_scripts(root);
    // n clocks a week apart from y-m-d, as libfaketime reads a frozen clock.
    auto weekly = [](int y, int m, int d, int n) {
        std::vector<std::string> clocks;
        std::tm first = at(y, m, d, 0, 0, 0);
        for (int i = 0; i < n; ++i) {
            // Steps of seven days are added to UTC seconds, so month and year ends need no care
            // and no change of daylight saving shifts the hour.
            time_t t = timegm(&first) + static_cast<time_t>(i) * 7 * 86400;
            std::tm tm{};
            gmtime_r(&t, &tm);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
            clocks.emplace_back(text);
        }
        return clocks;
    };
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Row {
        const char* legend;
        std::vector<std::string> clocks;  // of the switches, in turn
        // False restricts the row to the main script, and the checks below then skip the group
        // directory as well.
        bool group;                       // the group script too
        // clang-format off
    } rows[] = {
        {"eight real weeks, behind (reset to 2000), ahead, put right, set back to one date twice",
         join({weekly(2026, 1, 5, 8), weekly(2000, 1, 3, 2), weekly(2030, 6, 3, 2), weekly(2026, 3, 2, 2),
               {"1999-12-27 00:00:00", "2000-01-03 00:00:00", "2026-03-16 00:00:00", "2000-01-03 00:00:00"}}),
         true},
        {"twelve within one second", std::vector<std::string>(12, "2024-10-27 02:30:05"), false},
    };
    // clang-format on
    const std::string csv = "/mnt/mmc/csv/";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::run("rm -rf '" + root.path(csv) + "'");
        for (std::size_t k = 0; k < row.clocks.size(); ++k) {
            // The number of the switch is kept in the contents, because the names follow the clock
            // and say nothing reliable about the order.
            const std::string content = "switch " + std::to_string(k) + "\n";
            const std::pair<const char*, const char*> switches[] = {{"switch_OpeGraph.sh", "OpeGraph.csv"},
                                                                    {"switch_OpeGraph2.sh 3", "OpeGraph2-3.csv"}};
            for (const auto& [script, file] : switches) {
                if (!row.group && std::string(file) != "OpeGraph.csv")
                    continue;
                root.write(csv + file, content);
                int status = -1;
                // Preloading reaches sh and the programs it starts, so every tool the script calls
                // sees the same clock. TZ=UTC makes the stamps equal the clock text.
                tw_test::run("TZ=UTC LD_PRELOAD='" + faketime + "' FAKETIME='" + row.clocks[k] + "' sh " +
                                 root.path("/tmp/addin/") + script,
                             &status);
                // Ends the test at the first failure, since each later switch builds on the files
                // this one left.
                ASSERT_EQ(status, 0) << row.clocks[k];
            }
            std::vector<std::string> expected;
            // The last eight switches: after switch 10 these are 3 to 10, after switch 3 they are
            // 0 to 3. The case split is needed because k is unsigned and k - 7 would wrap round
            // for a smaller k.
            for (std::size_t j = k >= 7 ? k - 7 : 0; j <= k; ++j)
                expected.push_back("switch " + std::to_string(j) + "\n");
            for (const char* dir : {"OpeGraph/", "OpeGraph2/"}) {
                if (!row.group && std::string(dir) != "OpeGraph/")
                    continue;
                std::vector<std::string> kept;
                for (const std::string& name : csvlog_test::list_dir(root.path(csv + dir)))
                    kept.push_back(root.read(csv + dir + name));
                // list_dir returns name order, which these clocks scramble. Sorting by the number
                // after the seven characters of "switch " restores the order made, and comparing
                // as numbers keeps 10 behind 9.
                std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
                    return std::stoi(a.substr(7)) < std::stoi(b.substr(7));
                });
                ASSERT_EQ(kept, expected) << dir << " after switch " << k << " at " << row.clocks[k];
            }
        }
    }
    // The second backup within one second is _2, the twelfth _12.
    std::vector<std::string> names = csvlog_test::list_dir(root.path(csv + "OpeGraph"));
    std::vector<std::string> expected;
    // Of twelve backups the first four, the one without a number and _2 to _4, have been pruned.
    for (int n = 5; n <= 12; ++n)
        expected.push_back("OpeGraph_241027023005_" + std::to_string(n) + ".csv");
    // list_dir sorts as text, which puts _10 to _12 ahead of _5, so the expected names are brought
    // into the same order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

}  // namespace
