// Tests of the state log's files in a temporary root with our write-back
// script: records, write-back, the hand-over at start, the weekly switch with
// a given clock, pruning of backups, measurement files, planted links, the
// temporary file lost to the daemon, and scripts that others could change.
#include "csvlog/statelog/statelog.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "csvlog/csvlog_test_util.h"
#include "csvlog/opegraph/opegraph.h"

using csvlog_test::at;
using tw_test::CaptureStdout;
using tw_test::TempRoot;

namespace {

constexpr const char* kTmpLog = "/tmp/StateLog.csv";
constexpr const char* kSdLog = "/mnt/mmc/csv/StateLog.csv";
const uint8_t kDirect[4] = {0x05, 0x91, 0x00, 0xA0};
const uint8_t kLamps[5] = {1, 0, 0, 0, 1};

// Runs our write-back script in a process group of its own (as a service
// runs it), with the directory bin of the root first on PATH, so that
// stand-ins placed there take the place of standard commands. Extra
// environment entries are NAME=VALUE.
class ScriptRun {
public:
    ScriptRun(const TempRoot& root, const std::vector<std::string>& extra)
    {
        std::string script = root.path("/tmp/addin/writeback_log.sh");
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("PATH=", 0) != 0)
                env_.push_back(*e);
        env_.push_back("PATH=" + root.path("/bin") + ":" + std::getenv("PATH"));
        env_.insert(env_.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (std::string& e : env_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execle("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr), envp.data());
            _exit(127);
        }
        setpgid(pid_, pid_);  // from both sides, so that no signal to the group goes astray
    }
    ~ScriptRun()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    void signal(int sig, bool wholeGroup) const { kill(wholeGroup ? -pid_ : pid_, sig); }
    // The exit status once the script ended within timeoutMs, -1 otherwise.
    int wait_exit(int timeoutMs)
    {
        int status = -1;
        tw_test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
        if (status == -1)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

void write_stand_in(const TempRoot& root, const std::string& name, const std::string& body)
{
    root.write("/bin/" + name, "#!/bin/sh\n" + body);
    chmod(root.path("/bin/" + name).c_str(), 0755);
}

class StateLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        csvlog_test::install_scripts(root);
        root.write("/tmp/addin/file/LogFileMng.txt", "1,0,0\n");  // Monday 00:00
        reset_state_log_clock();
    }
    // A direct-mode record of slot 0 at the given time.
    void record(const std::tm& now, uint8_t slot = 0)
    {
        write_state_log_at(now, slot, 0x0412AB3C, kDirect, 4, 62, 0, 2, kLamps);
    }
    static std::string line_at(const std::tm& now)
    {
        return format_state_record(now, 0x0412AB3C, kDirect, 4, 62, 0, 2, kLamps);
    }
    TempRoot root;
};

// A write-back script such as a platform may ship in place of ours: it does
// what the daemon relies on and nothing more. The daemon's paths are under
// the test's root, which the script finds as ours does.
constexpr const char* kPlatformScript =
    "#!/bin/sh\n"
    "cat \"$TIDEWARDEN_ROOT/tmp/StateLog.csv\" >> "
    "\"$TIDEWARDEN_ROOT/mnt/mmc/csv/StateLog.csv\"\n"
    "sync\n"
    "rm -f \"$TIDEWARDEN_ROOT/tmp/StateLog.csv\"\n";

void install_writeback_script(const TempRoot& root, const std::string& text)
{
    root.write(fixed::kWritebackScript, text);
    chmod(root.path(fixed::kWritebackScript).c_str(), 0755);
}

// Every write-back path, with our script ("ours") and with the platform's
// ("platform").
class WritebackTest : public StateLogTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override
    {
        StateLogTest::SetUp();
        if (GetParam() == "platform")
            install_writeback_script(root, kPlatformScript);
    }
};

TEST_F(StateLogTest, RecordsGoToTheTemporaryFileWithoutHeader)
{
    std::tm t1 = at(2019, 7, 2, 10, 0, 0);
    std::tm t2 = at(2019, 7, 2, 10, 0, 1);
    record(t1);
    record(t2);
    EXPECT_EQ(root.read(kTmpLog), line_at(t1) + line_at(t2));
    EXPECT_FALSE(root.exists(kSdLog)) << "the SD card is written only by the write-back";
}

TEST_P(WritebackTest, MinutesWritebackCreatesTheSdLogAndHandsRecordsOverOnce)
{
    std::tm t1 = at(2019, 7, 2, 10, 0, 0);
    std::tm t2 = at(2019, 7, 2, 10, 1, 0);
    record(t1);
    CaptureStdout out;
    writeback_now();
    EXPECT_EQ(out.take(), "writeback log " + root.path(kTmpLog) + " to SD\n");
    EXPECT_FALSE(root.exists(kTmpLog));
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t1));

    record(t2);
    CaptureStdout again;
    writeback_now();
    writeback_now();  // no temporary file: nothing done, nothing printed
    EXPECT_EQ(again.take(), "writeback log " + root.path(kTmpLog) + " to SD\n");
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t1) + line_at(t2));
}

TEST_F(StateLogTest, StartHandsAnEarlierRunsRecordsToTheSdLog)
{
    root.write(kTmpLog, "\"left\",\"over\"\n");
    CaptureStdout out;
    prepare_state_log_files();
    out.take();
    EXPECT_FALSE(root.exists(kTmpLog));
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + "\"left\",\"over\"\n");
    std::tm t = at(2019, 7, 2, 10, 0, 0);
    record(t);
    EXPECT_EQ(root.read(kTmpLog), line_at(t)) << "the first new record begins a new temporary file";
}

TEST_F(StateLogTest, StartMakesMissingDirectoriesWithMode0775)
{
    rmdir(root.path("/mnt/mmc/csv/StateLog").c_str());
    rmdir(root.path("/tmp/sigsd").c_str());
    rmdir(root.path("/mnt/mmc/csv").c_str());
    prepare_state_log_files();
    for (const char* dir : {"/mnt/mmc/csv", "/mnt/mmc/csv/StateLog", "/tmp/sigsd"}) {
        struct stat st;
        ASSERT_EQ(lstat(root.path(dir).c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0775u) << dir;
    }
}

TEST_F(StateLogTest, PlantedLinksInTmpRedirectNothingAndAreReplaced)
{
    root.write("/etc/victim", "precious\n");
    std::string victim = root.path("/etc/victim");
    // A link at the temporary log: no record through it, no write-back of it.
    ASSERT_EQ(symlink(victim.c_str(), root.path(kTmpLog).c_str()), 0);
    // A link in place of the measurement directory: not used.
    rmdir(root.path("/tmp/sigsd").c_str());
    root.write("/etc/sigsd/keep", "");
    ASSERT_EQ(symlink(root.path("/etc/sigsd").c_str(), root.path("/tmp/sigsd").c_str()), 0);
    CaptureStdout out;
    prepare_state_log_files();
    std::tm t = at(2019, 7, 2, 10, 0, 0);
    record(t);
    writeback_now();
    EXPECT_EQ(out.take(), "foreign " + root.path(kTmpLog) + " replaced\n" + "foreign " + root.path("/tmp/sigsd") +
                              " replaced\n" + "writeback log " + root.path(kTmpLog) + " to SD\n");
    EXPECT_EQ(root.read("/etc/victim"), "precious\n");
    EXPECT_EQ(csvlog_test::list_dir(root.path("/etc/sigsd")), std::vector<std::string>{"keep"});
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t)) << "the record went through a file of ours";
    struct stat st;
    ASSERT_EQ(lstat(root.path("/tmp/sigsd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a directory of ours in place of the link";
    EXPECT_TRUE(root.exists("/tmp/sigsd/meas1.tmp"));
}

// What may stand at /tmp/StateLog.csv before the daemon uses it: only a file
// of its own is used; anything else is neither handed to the SD log nor
// written through, and is replaced by a file of the daemon's own.
TEST_P(WritebackTest, TemporaryLogIsUsedOnlyWhenItIsTheDaemonsOwn)
{
    const bool root_user = geteuid() == 0;  // needed to make a file of another user
    const std::string path = root.path(kTmpLog);
    const std::string planted = "\"planted\",\"line\"\n";
    root.write("/etc/victim", "precious\n");
    struct Row {
        const char* legend;
        bool foreign;  // replaced (else used as it is)
        bool needsRoot;
        std::function<void()> plant;
        // clang-format off
    } rows[] = {
        {"a file of another user, with a line of its own", true, true,
         [&] {
             root.write(kTmpLog, planted);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         }},
        {"a file of ours that others may write to", true, false,
         [&] {
             root.write(kTmpLog, planted);
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         }},
        {"a second link to a file elsewhere", true, false,
         [&] { ASSERT_EQ(link(root.path("/etc/victim").c_str(), path.c_str()), 0); }},
        {"a symbolic link to a file elsewhere", true, false,
         [&] { ASSERT_EQ(symlink(root.path("/etc/victim").c_str(), path.c_str()), 0); }},
        {"a FIFO", true, false, [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"a directory with a file in it", true, false, [&] { root.write(std::string(kTmpLog) + "/inside", planted); }},
        {"a file of ours with a record: used", false, false,
         [&] {
             root.write(kTmpLog, planted);
             ASSERT_EQ(chmod(path.c_str(), 0644), 0);
         }},
    };
    // clang-format on
    std::tm t = at(2019, 7, 2, 10, 0, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        if (row.needsRoot && !root_user)
            continue;
        tw_test::run("rm -rf '" + path + "' '" + path + "'.foreign-* '" + root.path(kSdLog) + "'");
        // At a write-back (as at the start): nothing foreign is handed over.
        row.plant();
        CaptureStdout out;
        writeback_now();
        std::string text = out.take();
        if (row.foreign) {
            EXPECT_EQ(text, "foreign " + path + " replaced\n");
            EXPECT_FALSE(root.exists(kSdLog));
            EXPECT_FALSE(root.exists(kTmpLog));
            if (root.exists(std::string(kTmpLog) + ".foreign-1")) {
                EXPECT_EQ(root.read(std::string(kTmpLog) + ".foreign-1/inside"), planted) << "set aside untouched";
            }
        } else {
            EXPECT_EQ(root.read(kSdLog), state_log_header_text() + planted);
        }
        // At a record: written to a file of the daemon's own, nowhere else.
        tw_test::run("rm -rf '" + path + "' '" + root.path(kSdLog) + "'");
        row.plant();
        CaptureStdout again;
        record(t);
        again.take();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 077, 044u);
        EXPECT_EQ(root.read(kTmpLog), row.foreign ? line_at(t) : planted + line_at(t));
        EXPECT_EQ(root.read("/etc/victim"), "precious\n");
        if (root.exists(std::string(kTmpLog) + ".foreign-2")) {
            EXPECT_EQ(root.read(std::string(kTmpLog) + ".foreign-2/inside"), planted) << "set aside beside the first";
        }
    }
}

// What may stand at /tmp/sigsd: only a directory of the daemon's own is used.
TEST_F(StateLogTest, MeasurementDirectoryIsUsedOnlyWhenItIsTheDaemonsOwn)
{
    const bool root_user = geteuid() == 0;
    const std::string dir = root.path("/tmp/sigsd");
    struct Row {
        const char* legend;
        bool foreign;
        bool needsRoot;
        std::function<void()> plant;
        // clang-format off
    } rows[] = {
        {"a directory of another user, with a measurement file of its own", true, true,
         [&] {
             root.write("/tmp/sigsd/meas1.tmp", "9\n9\n9\n9\n9\n");
             ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
         }},
        {"a directory everybody may write to", true, false,
         [&] {
             root.write("/tmp/sigsd/meas1.tmp", "9\n9\n9\n9\n9\n");
             ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
         }},
        {"a symbolic link to a directory elsewhere", true, false,
         [&] {
             root.write("/etc/sigsd/keep", "");
             ASSERT_EQ(symlink(root.path("/etc/sigsd").c_str(), dir.c_str()), 0);
         }},
        {"a regular file", true, false, [&] { root.write("/tmp/sigsd", "x\n"); }},
        {"a directory of ours: used", false, false,
         [&] {
             root.write("/tmp/sigsd/meas2.tmp", "1\n2\n3\n4\n5\n");
             ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
         }},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        if (row.needsRoot && !root_user)
            continue;
        tw_test::run("rm -rf '" + dir + "' '" + dir + "'.foreign-* '" + root.path("/etc/sigsd") + "'");
        row.plant();
        CaptureStdout out;
        record(at(2019, 7, 2, 10, 0, 0));
        std::string text = out.take();
        EXPECT_EQ(text, row.foreign ? "foreign " + dir + " replaced\n" : "");
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0775u);
        EXPECT_EQ(root.read("/tmp/sigsd/meas1.tmp"), "9\n1\n0\n0\n10\n") << "direct mode values of the record";
        EXPECT_EQ(root.exists("/tmp/sigsd/meas2.tmp"), !row.foreign);
        if (root.exists("/etc/sigsd")) {
            EXPECT_EQ(csvlog_test::list_dir(root.path("/etc/sigsd")), std::vector<std::string>{"keep"});
        }
        if (root.exists("/tmp/sigsd.foreign-1/meas1.tmp")) {
            EXPECT_EQ(root.read("/tmp/sigsd.foreign-1/meas1.tmp"), "9\n9\n9\n9\n9\n") << "set aside untouched";
        }
    }
}

TEST_F(StateLogTest, PlantedLinkToMeasFileIsNotFollowed)
{
    root.write("/etc/victim", "precious\n");
    ASSERT_EQ(symlink(root.path("/etc/victim").c_str(), root.path("/tmp/sigsd/meas3.tmp").c_str()), 0);
    record(at(2019, 7, 2, 10, 0, 0), 2);
    EXPECT_EQ(root.read("/etc/victim"), "precious\n");
    EXPECT_FALSE(root.read(kTmpLog).empty()) << "the record itself is written";
}

TEST_P(WritebackTest, WeeklySwitchNamesTheBackupAfterTheLastRecord)
{
    // Setting Monday 00:00; 2019-06-30 is a Sunday.
    std::tm sunday = at(2019, 6, 30, 23, 59, 58);
    std::tm monday = at(2019, 7, 1, 0, 0, 10);
    std::tm monday2 = at(2019, 7, 1, 0, 0, 40);
    CaptureStdout out;
    record(sunday);
    record(monday);
    record(monday2);
    std::string text = out.take();
    std::string backup = "/mnt/mmc/csv/StateLog/StateLog_190630.csv";
    EXPECT_EQ(root.read(backup), state_log_header_text() + line_at(sunday));
    EXPECT_EQ(root.read(kSdLog), state_log_header_text());
    EXPECT_EQ(root.read(kTmpLog), line_at(monday) + line_at(monday2));
    EXPECT_NE(text.find("writeback log " + root.path(kTmpLog) + " to SD\n"), std::string::npos);
    EXPECT_NE(text.find("backup log " + root.path(backup) + " \n"), std::string::npos);
    EXPECT_EQ(text.find("backup log", text.find("backup log") + 1), std::string::npos) << "switched once";
}

TEST_F(StateLogTest, FirstRecordNeverSwitches)
{
    root.write(kSdLog, state_log_header_text() + "\"old record\"\n");
    record(at(2019, 7, 1, 0, 0, 10));  // Monday 00:00, but the first record
    EXPECT_EQ(csvlog_test::list_dir(root.path("/mnt/mmc/csv/StateLog")).size(), 0u);
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + "\"old record\"\n");
}

TEST_F(StateLogTest, SdLogWithOnlyItsHeaderIsLeftAlone)
{
    root.write(kSdLog, state_log_header_text());
    CaptureStdout out;
    record(at(2019, 6, 30, 23, 59, 58));
    writeback_now();                              // the Sunday record reaches the SD log...
    root.write(kSdLog, state_log_header_text());  // ...which then holds only its header again
    record(at(2019, 7, 1, 0, 0, 10));
    std::string text = out.take();
    EXPECT_EQ(text.find("backup log"), std::string::npos);
    EXPECT_EQ(csvlog_test::list_dir(root.path("/mnt/mmc/csv/StateLog")).size(), 0u);
    EXPECT_EQ(root.read(kSdLog), state_log_header_text());
    EXPECT_EQ(backup_state_log(at(2019, 6, 30, 0, 0, 0)), 0);
    unlink(root.path(kSdLog).c_str());
    EXPECT_EQ(backup_state_log(at(2019, 6, 30, 0, 0, 0)), 1) << "no SD log: the caller begins one";
}

TEST_F(StateLogTest, SwitchPrunesToFourBackups)
{
    std::string dir = "/mnt/mmc/csv/StateLog/";
    const char* olds[] = {"StateLog_190602.csv", "StateLog_190609.csv", "StateLog_190616.csv", "StateLog_190623.csv"};
    for (int i = 0; i < 4; ++i) {
        root.write(dir + olds[i], "old\n");
        csvlog_test::set_mtime(root.path(dir + olds[i]), 1560000000 + i * 604800);
    }
    CaptureStdout out;
    record(at(2019, 6, 30, 23, 59, 58));
    record(at(2019, 7, 1, 0, 0, 10));
    std::string text = out.take();
    EXPECT_NE(text.find("remove csv " + root.path(dir + "StateLog_190602.csv") + " \n"), std::string::npos);
    EXPECT_EQ(csvlog_test::list_dir(root.path(dir)),
              (std::vector<std::string>{"StateLog_190609.csv", "StateLog_190616.csv", "StateLog_190623.csv",
                                        "StateLog_190630.csv"}));
}

TEST_F(StateLogTest, SecondSwitchWithTheSameDateKeepsBothBackups)
{
    const std::string dir = "/mnt/mmc/csv/StateLog/";
    struct Row {
        const char* legend;
        std::vector<std::string> present;  // backups of the date already there
        bool linkFirst;                    // the first name is a link instead
        std::string expected;              // name the new backup takes
        // clang-format off
    } rows[] = {
        {"second switch of a date", {"StateLog_190630.csv"}, false, "StateLog_190630-2.csv"},
        {"third switch of a date", {"StateLog_190630.csv", "StateLog_190630-2.csv"}, false, "StateLog_190630-3.csv"},
        {"a gap is used", {"StateLog_190630.csv", "StateLog_190630-3.csv"}, false, "StateLog_190630-2.csv"},
        {"a link at the first name is neither replaced nor followed", {}, true, "StateLog_190630-2.csv"},
    };
    // clang-format on
    root.write("/etc/victim", "precious\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        for (const auto& name : csvlog_test::list_dir(root.path(dir)))
            unlink(root.path(dir + name).c_str());
        for (const auto& name : row.present)
            root.write(dir + name, "earlier " + name + "\n");
        if (row.linkFirst) {
            ASSERT_EQ(symlink(root.path("/etc/victim").c_str(), root.path(dir + "StateLog_190630.csv").c_str()), 0);
        }
        root.write(kSdLog, state_log_header_text() + "\"new\"\n");
        CaptureStdout out;
        ASSERT_EQ(backup_state_log(at(2019, 6, 30, 0, 0, 0)), 1);
        EXPECT_EQ(out.take(), "backup log " + root.path(dir + row.expected) + " \n");
        EXPECT_EQ(root.read(dir + row.expected), state_log_header_text() + "\"new\"\n");
        for (const auto& name : row.present)
            EXPECT_EQ(root.read(dir + name), "earlier " + name + "\n");
        EXPECT_EQ(root.read("/etc/victim"), "precious\n");
        EXPECT_FALSE(root.exists(kSdLog));
    }
}

// The night daylight saving ends in Berlin (27 October 2024) shows 02:00 to
// 02:59 twice, so the switching minute Sunday 02:30 comes twice on one date.
TEST_F(StateLogTest, DaylightSavingNightKeepsBothBackupsAndEveryRecord)
{
    csvlog_test::ScopedTimeZone berlin("Europe/Berlin");
    root.write("/tmp/addin/file/LogFileMng.txt", "0,2,30\n");  // Sunday 02:30
    const std::string dir = "/mnt/mmc/csv/StateLog/";
    // Four backups of the weeks before, a week apart.
    const char* earlier[] = {"StateLog_240929.csv", "StateLog_241006.csv", "StateLog_241013.csv",
                             "StateLog_241020.csv"};
    for (int i = 0; i < 4; ++i) {
        root.write(dir + earlier[i], "week " + std::to_string(i) + "\n");
        csvlog_test::set_mtime(root.path(dir + earlier[i]), 1727570000 + i * 604800);
    }

    // One record a minute from 00:00:05 to 01:59:05 UTC: 02:00:05 summer time
    // to 02:59:05 winter time, local 02:30:05 at 00:30:05 and 01:30:05 UTC.
    std::tm startUtc = at(2024, 10, 27, 0, 0, 5);
    const time_t start = timegm(&startUtc);
    std::vector<std::string> lines;
    CaptureStdout out;
    for (int i = 0; i < 120; ++i) {
        time_t t = start + i * 60;
        std::tm now{};
        localtime_r(&t, &now);
        record(now);
        lines.push_back(line_at(now));
    }
    std::string text = out.take();
    ASSERT_EQ(lines[30].substr(1, 19), "2024/10/27 02:30:05");
    ASSERT_EQ(lines[90].substr(1, 19), "2024/10/27 02:30:05");

    auto join = [&](int from, int to) {
        std::string joined;
        for (int i = from; i < to; ++i)
            joined += lines[i];
        return joined;
    };
    EXPECT_EQ(csvlog_test::count_of(text, "backup log "), 2) << text;
    EXPECT_EQ(root.read(dir + "StateLog_241027.csv"), state_log_header_text() + join(0, 30));
    EXPECT_EQ(root.read(dir + "StateLog_241027-2.csv"), state_log_header_text() + join(30, 90));
    EXPECT_EQ(root.read(kSdLog), state_log_header_text());
    EXPECT_EQ(root.read(kTmpLog), join(90, 120));
    // Pruned to four by modification time: the two oldest weeks went.
    EXPECT_EQ(csvlog_test::list_dir(root.path(dir)),
              (std::vector<std::string>{"StateLog_241013.csv", "StateLog_241020.csv", "StateLog_241027-2.csv",
                                        "StateLog_241027.csv"}));
}

TEST_F(StateLogTest, MeasurementFiles)
{
    std::vector<uint8_t> twoLamps(26, 0);
    twoLamps[0] = 0x01;  // region 0, group 1: lamps 3 and 4
    twoLamps[7] = 0xA5;
    twoLamps[19] = 0x3C;
    uint8_t lamps[5] = {0, 0, 1, 1, 0};
    write_state_log_at(at(2019, 7, 2, 10, 0, 0), 4, 1, twoLamps.data(), 26, 60, 0, 1, lamps);
    EXPECT_EQ(root.read("/tmp/sigsd/meas5.tmp"), "0\n0\n10\n12\n0\n");
    twoLamps[0] = 0x00;  // group 0: lamps 1 and 2, the others kept
    twoLamps[7] = 0x70;
    twoLamps[19] = 0x08;
    write_state_log_at(at(2019, 7, 2, 10, 0, 1), 4, 1, twoLamps.data(), 26, 60, 0, 1, lamps);
    EXPECT_EQ(root.read("/tmp/sigsd/meas5.tmp"), "7\n8\n10\n12\n0\n");
    write_state_log_at(at(2019, 7, 2, 10, 0, 2), 4, 1, kDirect, 4, 60, 0, 1, lamps);
    EXPECT_EQ(root.read("/tmp/sigsd/meas5.tmp"), "9\n1\n0\n0\n10\n") << "direct mode rewrites all five";

    // The directory removed while running is made again at the next record;
    // one moved aside and made anew gets the next record's file, the old one
    // nothing more.
    std::filesystem::remove_all(root.path("/tmp/sigsd"));
    write_state_log_at(at(2019, 7, 2, 10, 0, 3), 4, 1, kDirect, 4, 60, 0, 1, lamps);
    EXPECT_EQ(root.read("/tmp/sigsd/meas5.tmp"), "9\n1\n0\n0\n10\n");
    std::filesystem::rename(root.path("/tmp/sigsd"), root.path("/tmp/sigsd.old"));
    std::filesystem::create_directory(root.path("/tmp/sigsd"));
    write_state_log_at(at(2019, 7, 2, 10, 0, 4), 5, 1, kDirect, 4, 60, 0, 1, lamps);
    EXPECT_EQ(root.read("/tmp/sigsd/meas6.tmp"), "9\n1\n0\n0\n10\n");
    EXPECT_FALSE(root.exists("/tmp/sigsd.old/meas6.tmp"));
}

TEST_F(StateLogTest, AMeasurementFileKeptOpenFollowsItsName)
{
    // The daemon keeps a slot's measurement file open between records; what
    // happens to the name between two records decides where the next goes.
    std::vector<uint8_t> oneLamp(26, 0);
    oneLamp[0] = 0x21;  // region 1, group 1: lamp 2 alone, the others read from the file
    oneLamp[7] = 0x60;
    const uint8_t lamps[5] = {0, 1, 0, 0, 0};
    const std::string file = "/tmp/sigsd/meas5.tmp";
    struct Row {
        const char* legend;
        std::function<void()> change;
        const char* expected;   // the file at the name after the next record (null: not read)
        const char* elsewhere;  // another file, and its text after the record (or null)
        const char* elsewhereText;
    };
    const std::vector<Row> rows = {
        {"nothing changed", [] {}, "9\n6\n0\n0\n10\n", nullptr, nullptr},
        {"the file removed: made anew, its values from nothing", [&] { unlink(root.path(file).c_str()); },
         "0\n6\n0\n0\n0\n", nullptr, nullptr},
        {"another file renamed over it: the values are that file's",
         [&] {
             root.write("/tmp/sigsd/other", "1\n2\n3\n4\n5\n");
             rename(root.path("/tmp/sigsd/other").c_str(), root.path(file).c_str());
         },
         "1\n6\n3\n4\n5\n", nullptr, nullptr},
        {"the directory renamed aside and made anew: the old file keeps its text",
         [&] {
             rename(root.path("/tmp/sigsd").c_str(), root.path("/tmp/sigsd.old").c_str());
             std::filesystem::create_directory(root.path("/tmp/sigsd"));
         },
         "0\n6\n0\n0\n0\n", "/tmp/sigsd.old/meas5.tmp", "9\n1\n0\n0\n10\n"},
        {"a link put at the name: not followed, nothing written",
         [&] {
             unlink(root.path(file).c_str());
             root.write("/etc/victim", "precious\n");
             ASSERT_EQ(symlink(root.path("/etc/victim").c_str(), root.path(file).c_str()), 0);
         },
         nullptr, "/etc/victim", "precious\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        write_state_log_at(at(2019, 7, 2, 10, 0, 0), 4, 1, kDirect, 4, 60, 0, 1, lamps);
        ASSERT_EQ(root.read(file), "9\n1\n0\n0\n10\n");
        row.change();
        write_state_log_at(at(2019, 7, 2, 10, 0, 1), 4, 1, oneLamp.data(), 26, 60, 0, 1, lamps);
        if (row.expected != nullptr) {
            EXPECT_EQ(root.read(file), row.expected);
        }
        if (row.elsewhere != nullptr) {
            EXPECT_EQ(root.read(row.elsewhere), row.elsewhereText);
        }
        tw_test::run("rm -rf '" + root.path("/tmp/sigsd") + "' '" + root.path("/tmp/sigsd.old") + "'");
        std::filesystem::create_directory(root.path("/tmp/sigsd"));
    }
}

TEST_F(StateLogTest, RecordsFollowThePathAfterTheFileWasTakenAway)
{
    // The write-back takes /tmp/StateLog.csv away between records (here it is
    // moved aside): the next record begins a new file, the old one stays as it was.
    uint8_t lamps[5] = {1, 0, 0, 0, 0};
    write_state_log_at(at(2019, 7, 2, 10, 0, 0), 0, 1, kDirect, 4, 60, 0, 1, lamps);
    const std::string first = root.read(kTmpLog);
    ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
    std::filesystem::rename(root.path(kTmpLog), root.path("/tmp/StateLog.taken"));
    write_state_log_at(at(2019, 7, 2, 10, 0, 1), 0, 1, kDirect, 4, 60, 0, 1, lamps);
    EXPECT_EQ(root.read("/tmp/StateLog.taken"), first);
    const std::string second = root.read(kTmpLog);
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;
    EXPECT_NE(second, first);
}

TEST_F(StateLogTest, WritebackScriptRefusesALinkedTemporaryFile)
{
    root.write("/etc/secret", "secret\n");
    ASSERT_EQ(symlink(root.path("/etc/secret").c_str(), root.path(kTmpLog).c_str()), 0);
    int status = 0;
    tw_test::run(shell_quote(root.path("/tmp/addin/writeback_log.sh")) + " 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_FALSE(root.exists(kSdLog));
    EXPECT_TRUE(root.exists(kTmpLog));
    EXPECT_EQ(root.read("/etc/secret"), "secret\n");
}

TEST_F(StateLogTest, WritebackScriptKeepsRecordsWhenTheSdLogCannotTakeThem)
{
    rmdir(root.path("/mnt/mmc/csv/StateLog").c_str());
    rmdir(root.path("/mnt/mmc/csv").c_str());  // no SD directory at all
    root.write(kTmpLog, "\"r1\"\n");
    int status = 0;
    tw_test::run(shell_quote(root.path("/tmp/addin/writeback_log.sh")) + " 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(root.read(kTmpLog), "\"r1\"\n") << "records stay for the next write-back";
}

// Records in /tmp of about 80 bytes each and an SD log that holds some already.
std::string many_records(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "\"2019/07/01 08:30:05\",\"0412A001\",\"1D00F000\",-60,3," + std::to_string(i) + ",0,0,1,0,0\n";
    return text;
}

TEST_F(StateLogTest, WritebackScriptStoppedMidAppendLeavesNoHalfLineNorDuplicate)
{
    const std::string sdBefore = state_log_header_text() + many_records(3);
    const std::string tmp = many_records(2000);
    // The stand-in for cat appends the first part of the records, cut inside
    // a line, tells the test, and goes on only when the test lets it.
    size_t half = tmp.size() / 2;
    if (tmp[half - 1] == '\n')
        ++half;
    write_stand_in(root, "cat",
                   "head -c \"$HALF\" \"$2\"\n"
                   ": > \"$MARK\"\n"
                   "while [ ! -e \"$GO\" ]; do sleep 0.02; done\n"
                   "tail -c +\"$((HALF + 1))\" \"$2\"\n");
    struct Row {
        const char* legend;
        int sig;
        bool wholeGroup;  // the service manager signals every process of the service
        int status;
        // clang-format off
    } rows[] = {
        {"TERM to the whole group: the append ends halfway", SIGTERM, true, 143},
        {"TERM to the script alone: the append completes and is undone", SIGTERM, false, 143},
        {"INT to the whole group", SIGINT, true, 130},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        root.write(kSdLog, sdBefore);
        root.write(kTmpLog, tmp);
        unlink(root.path("/mark").c_str());
        unlink(root.path("/go").c_str());
        ScriptRun run(root, {"HALF=" + std::to_string(half), "MARK=" + root.path("/mark"), "GO=" + root.path("/go")});
        ASSERT_TRUE(tw_test::wait_until([&] { return root.exists("/mark"); }, 10000));
        ASSERT_EQ(root.read(kSdLog), sdBefore + tmp.substr(0, half)) << "stopped inside a record";
        run.signal(row.sig, row.wholeGroup);
        if (!row.wholeGroup)
            root.write("/go", "");
        EXPECT_EQ(run.wait_exit(10000), row.status);
        EXPECT_EQ(root.read(kSdLog), sdBefore) << "cut back to its length before the append";
        EXPECT_EQ(root.read(kTmpLog), tmp) << "the records wait for the next write-back";
    }

    // The next write-back (the real cat) hands every record over once.
    unlink(root.path("/bin/cat").c_str());
    ScriptRun next(root, {});
    EXPECT_EQ(next.wait_exit(10000), 0);
    EXPECT_EQ(root.read(kSdLog), sdBefore + tmp);
    EXPECT_FALSE(root.exists(kTmpLog));
}

TEST_F(StateLogTest, WritebackScriptFlushesTheSdLogBeforeRemovingTheRecords)
{
    const std::string sdBefore = state_log_header_text() + many_records(3);
    const std::string tmp = many_records(50);
    // Logging stand-ins for sync and rm: what each was asked, whether the
    // temporary file was still there and how long the SD log was.
    const std::string realSync = tw_test::run("command -v sync | tr -d '\\n'");
    const std::string realRm = tw_test::run("command -v rm | tr -d '\\n'");
    ASSERT_FALSE(realSync.empty() || realRm.empty());
    const std::string note =
        "{ printf '%s %s' \"${0##*/}\" \"$*\"; [ -e \"$TMP\" ] && printf ' (records in tmp)';"
        " printf ' sd=%s\\n' $(wc -c < \"$SD\"); } >> \"$LOG\"\n";
    write_stand_in(root, "sync", note + "[ -z \"$FAIL\" ] || exit 1\nexec " + realSync + " \"$@\"\n");
    write_stand_in(root, "rm", note + "exec " + realRm + " \"$@\"\n");
    const std::string sd = root.path(kSdLog);
    const std::string tmpPath = root.path(kTmpLog);
    const std::string after = std::to_string(sdBefore.size() + tmp.size());
    struct Row {
        const char* legend;
        bool syncFails;
        int status;
        std::string log;
        std::string sdLog;
        bool tmpKept;
        // clang-format off
    } rows[] = {
        {"the flush, then the removal", false, 0,
         "sync -- " + sd + " (records in tmp) sd=" + after + "\n" + "rm -f -- " + tmpPath + " (records in tmp) sd=" +
             after + "\n",
         sdBefore + tmp, false},
        {"a failed flush: cut back, records kept", true, 1, "sync -- " + sd + " (records in tmp) sd=" + after + "\n",
         sdBefore, true},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        root.write(kSdLog, sdBefore);
        root.write(kTmpLog, tmp);
        unlink(root.path("/log").c_str());
        std::vector<std::string> env = {"LOG=" + root.path("/log"), "TMP=" + tmpPath, "SD=" + sd};
        if (row.syncFails)
            env.push_back("FAIL=1");
        ScriptRun run(root, env);
        EXPECT_EQ(run.wait_exit(10000), row.status);
        EXPECT_EQ(root.read("/log"), row.log);
        EXPECT_EQ(root.read(kSdLog), row.sdLog);
        EXPECT_EQ(root.exists(kTmpLog), row.tmpKept);
    }
}

// PATH with the root's bin first for the life of the object, so that the
// scripts the daemon runs meet the stand-ins placed there.
class ScopedPath {
public:
    explicit ScopedPath(const TempRoot& root) : previous_(std::getenv("PATH"))
    {
        setenv("PATH", (root.path("/bin") + ":" + previous_).c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", previous_.c_str(), 1); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string previous_;
};

// A stand-in for sync that says it runs (MARK) and waits for the test (GO),
// met by the scripts the daemon runs for the life of the object.
class HeldSync {
public:
    explicit HeldSync(const TempRoot& root) : root_(root), path_(root)
    {
        const std::string realSync = tw_test::run("command -v sync | tr -d '\\n'");
        write_stand_in(root, "sync",
                       ": > \"$MARK\"\n"
                       "while [ ! -e \"$GO\" ]; do sleep 0.02; done\n"
                       "exec " +
                           realSync + " \"$@\"\n");
        setenv("MARK", root.path("/mark").c_str(), 1);
        setenv("GO", root.path("/go").c_str(), 1);
    }
    ~HeldSync()
    {
        unsetenv("MARK");
        unsetenv("GO");
    }
    HeldSync(const HeldSync&) = delete;
    HeldSync& operator=(const HeldSync&) = delete;
    bool reached() const
    {
        return tw_test::wait_until([&] { return root_.exists("/mark"); }, 10000);
    }
    void release() const { root_.write("/go", ""); }

private:
    const TempRoot& root_;
    ScopedPath path_;
};

// While the script flushes the SD card, the records it was given stay as
// they were in /tmp/StateLog.csv and new records go on being written (kept
// in memory, then behind whatever the script left): no record waits for the
// card, none is lost or handed over twice, and they keep their order.
TEST_P(WritebackTest, RecordsAreWrittenWhileTheScriptFlushesTheCard)
{
    HeldSync sync(root);
    const std::tm t1 = at(2019, 7, 2, 10, 0, 0);
    const std::tm t2 = at(2019, 7, 2, 10, 0, 1);
    const std::tm t3 = at(2019, 7, 2, 10, 0, 2);
    record(t1);
    record(t2);
    CaptureStdout out;
    std::future<void> writeback = std::async(std::launch::async, [] { writeback_now(); });
    ASSERT_TRUE(sync.reached());
    std::future<void> third = std::async(std::launch::async, [&] { record(t3); });
    const bool written = third.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(written) << "a record waited for the card";
    EXPECT_EQ(root.read(kTmpLog), line_at(t1) + line_at(t2)) << "the script's records are left as they were given";
    EXPECT_EQ(writeback.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    sync.release();
    writeback.get();
    third.get();
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t1) + line_at(t2));
    EXPECT_EQ(root.read(kTmpLog), line_at(t3)) << "the record kept meanwhile begins the next temporary file";
    writeback_now();
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t1) + line_at(t2) + line_at(t3));
    EXPECT_FALSE(root.exists(kTmpLog));
    const std::string said = "writeback log " + root.path(kTmpLog) + " to SD\n";
    EXPECT_EQ(out.take(), said + said);
}

// The records that come while the script runs are kept in memory up to a
// bound (8 MiB, here made smaller); beyond it a record waits for the script
// rather than being lost.
TEST_F(StateLogTest, RecordsBeyondTheBoundWaitForTheScript)
{
    HeldSync sync(root);
    const std::string line = line_at(at(2019, 7, 2, 10, 0, 0));
    const int fit = 50;
    set_state_log_memory_bound(fit * line.size());
    record(at(2019, 7, 2, 9, 0, 0));
    std::future<void> writeback = std::async(std::launch::async, [] { writeback_now(); });
    ASSERT_TRUE(sync.reached());
    for (int i = 0; i < fit; ++i)
        record(at(2019, 7, 2, 10, 0, 0));
    std::future<void> beyond = std::async(std::launch::async, [&] { record(at(2019, 7, 2, 11, 0, 0)); });
    EXPECT_EQ(beyond.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a record beyond the bound was not held back";
    sync.release();
    writeback.get();
    beyond.get();
    set_state_log_memory_bound(0);
    CaptureStdout out;
    writeback_now();
    out.take();
    const std::string sd = root.read(kSdLog);
    EXPECT_EQ(csvlog_test::count_lines(sd), 1 + 1 + fit + 1) << "header, the first record, those kept, the one held";
    EXPECT_EQ(sd.substr(sd.size() - line.size()), line_at(at(2019, 7, 2, 11, 0, 0)));
    EXPECT_FALSE(root.exists(kTmpLog));
}

// A platform script that fails or leaves /tmp/StateLog.csv: the daemon looks
// at what the SD log gained. When it ends with the records, the file goes
// (never handed over twice); when it gained nothing or a part of them, the
// part is cut off and the records stay for the next write-back (never lost).
TEST_F(StateLogTest, ScriptThatFailsOrLeavesTheRecords)
{
    const std::string tmp = "\"$TIDEWARDEN_ROOT/tmp/StateLog.csv\"";
    const std::string sd = "\"$TIDEWARDEN_ROOT/mnt/mmc/csv/StateLog.csv\"";
    const std::tm t1 = at(2019, 7, 2, 10, 0, 0);
    const std::tm t2 = at(2019, 7, 2, 10, 1, 0);
    const std::string header = state_log_header_text();
    struct Row {
        const char* legend;
        std::string script;
        std::string sdAfter;  // the SD log after the write-back
        bool kept;            // the records still in /tmp
        // clang-format off
    } rows[] = {
        {"appends and flushes, leaves the file", "cat " + tmp + " >> " + sd + "\nsync\nexit 1\n",
         header + line_at(t1), false},
        {"takes nothing and fails", "exit 1\n", header, true},
        {"appends a part of a record and fails", "head -c 20 " + tmp + " >> " + sd + "\nexit 1\n", header, true},
        {"appends the records twice, leaves the file", "cat " + tmp + " " + tmp + " >> " + sd + "\n",
         header + line_at(t1) + line_at(t1), false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::run("rm -f '" + root.path(kSdLog) + "' '" + root.path(kTmpLog) + "'");
        install_writeback_script(root, "#!/bin/sh\n" + row.script);
        CaptureStdout out;
        record(t1);
        writeback_now();
        EXPECT_EQ(root.read(kSdLog), row.sdAfter);
        EXPECT_EQ(root.exists(kTmpLog), row.kept);
        if (row.kept) {
            EXPECT_EQ(root.read(kTmpLog), line_at(t1));
        }
        // The next write-back with a script that works: every record once more at most.
        install_writeback_script(root, kPlatformScript);
        record(t2);
        writeback_now();
        EXPECT_EQ(root.read(kSdLog), row.sdAfter + (row.kept ? line_at(t1) : "") + line_at(t2));
        EXPECT_FALSE(root.exists(kTmpLog));
        out.take();
    }
}

// However the temporary file is lost to the daemon, every record accepted
// reaches the SD log once, in order, and nothing planted does.
TEST_P(WritebackTest, RecordsReachTheSdLogWhenTheTemporaryFileIsLostToTheDaemon)
{
    const std::string path = root.path(kTmpLog);
    struct Row {
        const char* legend;
        std::function<void()> plantBefore;   // before the first record
        std::function<void()> plantBetween;  // between the two records
        const char* said;                    // printed once for the two records
        // clang-format off
    } rows[] = {
        {"a directory at the name and every aside name taken",
         [&] {
             for (int n = 1; n <= 99; ++n)
                 root.write(std::string(kTmpLog) + ".foreign-" + std::to_string(n) + "/x", "");
             root.write(std::string(kTmpLog) + "/inside", "\"planted\"\n");
         },
         [] {}, "cannot be replaced"},
        {"a second hard link to the file held", [] {},
         [&] { ASSERT_EQ(link(path.c_str(), root.path("/tmp/other").c_str()), 0); }, "replaced"},
        {"the file held made writable by others", [] {},
         [&] { ASSERT_EQ(chmod(path.c_str(), 0666), 0); }, "replaced"},
    };
    // clang-format on
    const std::tm t1 = at(2019, 7, 2, 10, 0, 0);
    const std::tm t2 = at(2019, 7, 2, 10, 0, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::run("rm -rf '" + path + "' '" + path + "'.foreign-* '" + root.path(kSdLog) + "' '" +
                     root.path("/tmp/other") + "'");
        row.plantBefore();
        CaptureStdout out;
        record(t1);
        row.plantBetween();
        record(t2);
        std::string text = out.take();
        EXPECT_EQ(csvlog_test::count_of(text, "foreign " + path + " "), 1) << text;
        EXPECT_NE(text.find(row.said), std::string::npos) << text;
        if (root.exists("/tmp/other")) {
            EXPECT_EQ(root.read("/tmp/other"), line_at(t1)) << "the linked file is not used for the next record";
        }
        writeback_now();
        writeback_now();
        EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t1) + line_at(t2));
    }
}

// A write-back script that another user could change is never run: the
// records wait, it is said once, and once the script is root's again every
// record reaches the SD log once.
TEST_F(StateLogTest, ScriptThatOthersCouldChangeIsNotRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const std::string script = root.path(fixed::kWritebackScript);
    const std::string addin = root.path(fixed::kAddinDir);
    struct Row {
        const char* legend;
        std::function<void()> plant;
        // clang-format off
    } rows[] = {
        {"the script belongs to another user", [&] { ASSERT_EQ(chown(script.c_str(), 65534, 65534), 0); }},
        {"its group may change the script", [&] { ASSERT_EQ(chmod(script.c_str(), 0775), 0); }},
        {"/tmp/addin belongs to another user", [&] { ASSERT_EQ(chown(addin.c_str(), 65534, 65534), 0); }},
        {"/tmp/addin writable by all, the script another user's",
         [&] {
             ASSERT_EQ(chmod(addin.c_str(), 01777), 0);
             ASSERT_EQ(chown(script.c_str(), 65534, 65534), 0);
         }},
        {"/tmp/addin a link to a directory of another user",
         [&] {
             ASSERT_EQ(rename(addin.c_str(), root.path("/tmp/real-addin").c_str()), 0);
             ASSERT_EQ(chown(root.path("/tmp/real-addin").c_str(), 65534, 65534), 0);
             ASSERT_EQ(symlink("real-addin", addin.c_str()), 0);
         }},
    };
    // clang-format on
    const std::tm t1 = at(2019, 7, 2, 10, 0, 0);
    const std::tm t2 = at(2019, 7, 2, 10, 1, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::run("rm -rf '" + root.path(kSdLog) + "' '" + root.path("/ran") + "'");
        root.write(fixed::kWritebackScript, "#!/bin/sh\n: > '" + root.path("/ran") + "'\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        row.plant();
        CaptureStdout out;
        record(t1);
        writeback_now();
        record(t2);
        writeback_now();
        const std::string text = out.take();
        EXPECT_EQ(text, script + " can be changed by another user than root: not run\n");
        EXPECT_FALSE(root.exists("/ran")) << "the planted script ran";
        EXPECT_EQ(root.read(kTmpLog), line_at(t1) + line_at(t2)) << "the records wait";

        // Root's directory and script again: every record once.
        struct stat st;
        if (lstat(root.path("/tmp/real-addin").c_str(), &st) == 0) {
            unlink(addin.c_str());
            ASSERT_EQ(rename(root.path("/tmp/real-addin").c_str(), addin.c_str()), 0);
        }
        ASSERT_EQ(chown(addin.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(addin.c_str(), 0755), 0);
        csvlog_test::install_scripts(root);
        ASSERT_EQ(chown(script.c_str(), 0, 0), 0);
        writeback_now();
        EXPECT_FALSE(root.exists("/ran"));
        EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t1) + line_at(t2));
        EXPECT_FALSE(root.exists(kTmpLog));
    }
}

// The backup just made is never pruned, whatever time its last write gave it.
TEST_F(StateLogTest, SwitchNeverPrunesTheBackupJustMade)
{
    const std::string dir = "/mnt/mmc/csv/StateLog/";
    const time_t now = std::time(nullptr);
    struct Row {
        const char* legend;
        time_t olderTimes;  // of the four backups there, a day apart
        // clang-format off
    } rows[] = {
        {"the clock behind every backup (a real-time clock reset at a power cut)", now + 365 * 86400},
        {"the clock behind the newest backups only", now - 2 * 86400},
    };
    // clang-format on
    const char* olds[] = {"StateLog_190602.csv", "StateLog_190609.csv", "StateLog_190616.csv", "StateLog_190623.csv"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        for (const auto& name : csvlog_test::list_dir(root.path(dir)))
            unlink(root.path(dir + name).c_str());
        unlink(root.path(kSdLog).c_str());
        unlink(root.path(kTmpLog).c_str());
        reset_state_log_clock();
        for (int i = 0; i < 4; ++i) {
            root.write(dir + olds[i], "old\n");
            csvlog_test::set_mtime(root.path(dir + olds[i]), row.olderTimes + i * 86400);
        }
        CaptureStdout out;
        record(at(2019, 6, 30, 23, 59, 58));
        record(at(2019, 7, 1, 0, 0, 10));
        out.take();
        EXPECT_EQ(root.read(dir + "StateLog_190630.csv"),
                  state_log_header_text() + line_at(at(2019, 6, 30, 23, 59, 58)));
        EXPECT_EQ(csvlog_test::list_dir(root.path(dir)).size(), 4u);
    }
}

// Weekly switches in a row with the clock behind, ahead and set back: the
// backup takes the date of its last record and the time of its last write from
// that clock; after every switch the four backups kept are the four made last.
TEST_F(StateLogTest, SwitchesKeepTheFourMadeLastWhateverTheClock)
{
    const std::string dir = "/mnt/mmc/csv/StateLog/";
    // n Sundays from y-m-d, at 23:59.
    auto weekly = [](int y, int m, int d, int n) {
        std::vector<std::tm> clocks;
        for (int i = 0; i < n; ++i)
            clocks.push_back(at(y, m, d + 7 * i, 23, 59, 0));
        return clocks;
    };
    auto join = [](std::vector<std::vector<std::tm>> parts) {
        std::vector<std::tm> all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Row {
        const char* legend;
        std::vector<std::tm> clocks;  // of the switches, in turn
        // clang-format off
    } rows[] = {
        {"behind: reset to 2000 after four real weeks", join({weekly(2026, 1, 4, 4), weekly(2000, 1, 2, 3)})},
        {"ahead for two weeks, then put right",
         join({weekly(2026, 1, 4, 4), weekly(2030, 6, 2, 2), weekly(2026, 2, 8, 3)})},
        {"set back again and again, one date twice",
         {at(2026, 1, 4, 23, 59, 0), at(2000, 1, 2, 23, 59, 0), at(2026, 1, 11, 23, 59, 0),
          at(2000, 1, 2, 23, 59, 0), at(1999, 12, 26, 23, 59, 0), at(2026, 1, 18, 23, 59, 0),
          at(2000, 1, 9, 23, 59, 0), at(2026, 1, 25, 23, 59, 0)}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::run("rm -rf '" + root.path(dir) + "'");
        for (std::size_t k = 0; k < row.clocks.size(); ++k) {
            std::tm clock = row.clocks[k];
            root.write(kSdLog, state_log_header_text() + "\"switch " + std::to_string(k) + "\"\n");
            csvlog_test::set_mtime(root.path(kSdLog), timegm(&clock));
            CaptureStdout out;
            ASSERT_EQ(backup_state_log(clock), 1);
            out.take();
            std::vector<std::string> kept, expected;
            for (const std::string& name : csvlog_test::list_dir(root.path(dir)))
                kept.push_back(root.read(dir + name).substr(state_log_header_text().size()));
            std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
                return std::stoi(a.substr(8)) < std::stoi(b.substr(8));
            });
            for (std::size_t j = k >= 3 ? k - 3 : 0; j <= k; ++j)
                expected.push_back("\"switch " + std::to_string(j) + "\"\n");
            ASSERT_EQ(kept, expected) << "after switch " << k;
        }
    }
}

// A stop hands every record accepted so far to the SD log.
TEST_P(WritebackTest, StopWritesTheRecordsBack)
{
    const std::tm t1 = at(2019, 7, 2, 10, 0, 0);
    record(t1);
    CaptureStdout out;
    term_state_log();
    out.take();
    EXPECT_EQ(root.read(kSdLog), state_log_header_text() + line_at(t1));
    EXPECT_FALSE(root.exists(kTmpLog));
}

INSTANTIATE_TEST_SUITE_P(Scripts, WritebackTest, ::testing::Values("ours", "platform"));

}  // namespace
