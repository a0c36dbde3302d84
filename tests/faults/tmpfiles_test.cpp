// The running daemon when another local user made its temporary state log and
// measurement directory before it started: their contents reach neither the
// SD log nor the daemon's records, the daemon says so once and goes on with
// entries of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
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
