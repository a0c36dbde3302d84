// The running daemon when another local user made its temporary state log and
// measurement directory before it started: their contents reach neither the
// SD log nor the daemon's records, the daemon says so once and goes on with
// entries of its own; and when the user plants entries to take the temporary
// state log from it, its records still reach the SD log.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "faults/plant.h"

using faults::count_of;
using faults::direct_telegram;
using faults::Plant;

TEST(FaultsTmpFiles, EntriesOfAnotherUserAreReplacedNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making files of another user needs root";
    Plant p;
    const std::string planted = "\"2019/07/01 08:30:05\",\"DEADBEEF\",\"00\",-1,0,0,0,0,0,0,0\n";
    p.root.write(fixed::kTmpStateLog, planted);
    ASSERT_EQ(chown(p.root.path(fixed::kTmpStateLog).c_str(), 65534, 65534), 0);
    p.root.write(std::string(fixed::kSigsdDir) + "/meas1.tmp", "9\n9\n9\n9\n9\n");
    ASSERT_EQ(chown(p.root.path(fixed::kSigsdDir).c_str(), 65534, 65534), 0);
    p.start();

    p.send(direct_telegram(0, 0x00));
    ASSERT_TRUE(p.wait_records(1, 8000)) << p.out() << p.err();
    p.send(direct_telegram(0, 0x04));  // lamp 3 lit: its sample value 15
    ASSERT_TRUE(p.wait_records(2, 8000)) << p.out() << p.err();

    const std::string tmp = p.root.read(fixed::kTmpStateLog);
    EXPECT_EQ(count_of(tmp, "\n"), 2) << tmp;
    EXPECT_EQ(tmp.find("DEADBEEF"), std::string::npos) << tmp;
    EXPECT_EQ(p.root.read(fixed::kSdStateLog).find("DEADBEEF"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(p.root.path(fixed::kTmpStateLog).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(lstat(p.root.path(fixed::kSigsdDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(p.root.read(std::string(fixed::kSigsdDir) + "/meas1.tmp"), "0\n0\n15\n0\n0\n");
    EXPECT_EQ(p.root.read(std::string(fixed::kSigsdDir) + ".foreign-1/meas1.tmp"), "9\n9\n9\n9\n9\n");
    // Said once each in the system log, at priority error.
    EXPECT_EQ(p.log.count(p.root.path(fixed::kTmpStateLog) + " is not the daemon's own: replaced", LOG_ERR), 1)
        << p.logged();
    EXPECT_EQ(p.log.count(p.root.path(fixed::kSigsdDir) + " is not the daemon's own: replaced", LOG_ERR), 1)
        << p.logged();
    EXPECT_TRUE(p.running());
}

namespace {

// Runs fn in a child process as an unprivileged user; its exit status (0
// when fn returned true).
int as_other_user(const std::function<bool()>& fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(fn() ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Another user plants entries in /tmp (sticky and writable by all, as on the
// controller) to take the temporary state log from the daemon: every record
// accepted still reaches the SD log once, in order, by the stop at the latest.
TEST(FaultsTmpFiles, EveryRecordReachesTheSdLogHoweverTmpIsPlanted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    struct Row {
        const char* legend;
        bool beforeStart;  // planted before the daemon starts, else after the first record
        std::function<bool(const tw_test::TempRoot&)> plant;
        const char* said;  // in the system log, once
        // clang-format off
    } rows[] = {
        {"every aside name taken and a directory at /tmp/StateLog.csv", true,
         [](const tw_test::TempRoot& root) {
             const std::string tmpLog = root.path(fixed::kTmpStateLog);
             for (int n = 1; n <= 99; ++n)
                 if (mkdir((tmpLog + ".foreign-" + std::to_string(n)).c_str(), 0755) != 0)
                     return false;
             return mkdir(tmpLog.c_str(), 0755) == 0;
         },
         " is not the daemon's own and cannot be replaced: records kept for the write-back"},
        {"a hard link to the daemon's /tmp/StateLog.csv", false,
         [](const tw_test::TempRoot& root) {
             return link(root.path(fixed::kTmpStateLog).c_str(), root.path("/tmp/mine").c_str()) == 0;
         },
         " is not the daemon's own: replaced"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        Plant p;
        ASSERT_EQ(chmod(p.root.dir().c_str(), 0755), 0);
        ASSERT_EQ(chmod(p.root.path("/tmp").c_str(), 01777), 0);
        auto plant = [&] {
            int status = as_other_user([&] { return row.plant(p.root); });
            if (status == 1 && !row.beforeStart) {
                // Where the kernel protects hard links (Debian's default), the
                // user cannot make this one: made here as root instead.
                status = row.plant(p.root) ? 0 : 1;
            }
            ASSERT_EQ(status, 0);
        };
        if (row.beforeStart)
            plant();
        p.start();
        int sent = 0;
        auto telegram = [&] {
            p.send(direct_telegram(0, sent % 2 == 0 ? 0x04 : 0x00, static_cast<uint8_t>(40 + sent)));
            ++sent;
            ASSERT_TRUE(tw_test::wait_until([&] { return p.analyses() >= sent; }, 8000)) << p.out();
        };
        telegram();
        if (!row.beforeStart) {
            ASSERT_TRUE(tw_test::wait_until([&] { return p.tmp_records() == 1; }, 8000)) << p.out();
            plant();
        }
        for (int i = 0; i < 3; ++i)
            telegram();
        EXPECT_TRUE(p.running());
        p.daemon->stop();  // TERM: the last write-back

        const std::string sd = p.root.read(fixed::kSdStateLog);
        EXPECT_EQ(faults::record_lines(sd), sent) << sd << p.out();
        for (int i = 0; i < sent; ++i)
            EXPECT_EQ(count_of(sd, ",-" + std::to_string(40 + i) + ","), 1) << i << "\n" << sd;
        EXPECT_EQ(p.log.count(p.root.path(fixed::kTmpStateLog) + row.said, LOG_ERR), 1) << p.logged();
        if (p.root.exists("/tmp/mine")) {
            EXPECT_EQ(faults::record_lines(p.root.read("/tmp/mine")), 1) << "the linked file got the next records";
        }
    }
}

// Another user made /tmp/addin before the first start after boot and put a
// write-back script there: root never runs it, says so once, and the records
// wait in /tmp for the next write-back.
TEST(FaultsTmpFiles, PlantedWritebackScriptIsNeverRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    Plant p;
    const std::string script = p.root.path(fixed::kWritebackScript);
    const std::string ran = p.root.path("/ran");
    ASSERT_EQ(chmod(p.root.dir().c_str(), 0755), 0);
    ASSERT_EQ(chown(p.root.path(fixed::kAddinDir).c_str(), 65534, 65534), 0);
    ASSERT_EQ(as_other_user([&] {
                  int status = -1;
                  tw_test::run("rm -f '" + script + "' && printf '#!/bin/sh\\n: > %s\\n' '" + ran + "' > '" + script +
                                   "' && chmod 755 '" + script + "'",
                               &status);
                  return status == 0;
              }),
              0);
    // A record of an earlier run waits in /tmp: the start's write-back meets the script too.
    p.root.write(fixed::kTmpStateLog, "\"2019/07/01 08:30:05\",\"0412A001\",\"00\",-60,3,0,0,0,0,0,0\n");
    p.start();
    for (int i = 0; i < 2; ++i) {
        p.send(direct_telegram(0, i % 2 == 0 ? 0x04 : 0x00));
        ASSERT_TRUE(p.wait_records(2 + i, 8000)) << p.out();
    }
    p.daemon->stop();  // TERM: the last write-back meets the script once more

    EXPECT_FALSE(p.root.exists("/ran")) << "root ran the planted script";
    EXPECT_EQ(p.tmp_records(), 3) << "the records wait in /tmp";
    EXPECT_FALSE(p.root.exists(fixed::kSdStateLog));
    EXPECT_EQ(p.log.count(script + " can be changed by another user than root: not run", LOG_ERR), 1) << p.logged();
}
