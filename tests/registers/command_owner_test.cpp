// Who owns the regbank command named by -x: files, directories and links
// owned by other users in a temporary root, one row per case.
#include "registers/registers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace {

// Builds a tree of files, directories and links with chosen owners and modes under a temporary
// root, then asks regbank_command_owner about paths in it. The fixture creates the whole tree
// afresh before each test, and the tests only read it. An expected owner depends on the file at
// the end of the path and also on who could change the directories and links leading to it. One
// test runs a table with root as the only trusted user, the other repeats two refused paths with
// the third user as the daemon's own.
constexpr uid_t kOwner = 4711;     // owns the command
constexpr uid_t kStranger = 4712;  // a third user
// Not 0, because root is a real answer for /safe/cmd-root.
constexpr uid_t kNone = 99999;     // the row expects no owner

class CommandOwner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping returns from here, so no tree is built and the test body does not run.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give files to other users";
        base_ = root_.dir();
        // Absolute rows pass through this directory, so its mode must not let group or others
        // write, or rows would be refused for a reason their legend does not name.
        chmod(base_.c_str(), 0755);
        dir("/safe", 0, 0755);
        file("/safe/cmd", kOwner, 0755);
        file("/safe/cmd-root", 0, 0755);
        // The group id is 4711 too, the same number as the owner, and the group's write bit alone
        // makes the row fail.
        file("/safe/cmd-group-writable", kOwner, 0775);
        dir("/safe/dir", 0, 0755);
        ASSERT_EQ(mkfifo((base_ + "/safe/fifo").c_str(), 0644), 0);
        // A relative target is resolved from the link's own directory, so this leads to /safe/cmd.
        link("/safe/link-by-root", "cmd", 0);
        link("/safe/link-by-stranger", "cmd", kStranger);  // in a directory only root can change
        link("/safe/dangling", "none", 0);
        link("/safe/loop", "loop", 0);
        // The link itself sits in a directory only root can change; what makes it fail is the
        // directory it leads into.
        link("/safe/to-open", base_ + "/open/cmd", 0);
        link("/dirlink", "safe", 0);
        dir("/home", 0, 0755);
        dir("/home/owner", kOwner, 0755);
        dir("/home/owner/bin", kOwner, 0755);
        file("/home/owner/bin/regbank", kOwner, 0755);
        link("/home/owner/bin/regbank-link", "regbank", kOwner);
        dir("/home/stranger", kStranger, 0755);
        file("/home/stranger/cmd", kOwner, 0755);
        dir("/open", 0, 0777);
        file("/open/cmd", kOwner, 0755);
        link("/open/link-by-root", base_ + "/safe/cmd", 0);
        dir("/group", 0, 0775);
        file("/group/cmd", kOwner, 0755);
        // The sticky bit lets only root, the directory's owner or an entry's owner rename or
        // remove that entry, though anybody may add new ones.
        dir("/shared", 0, 01777);
        file("/shared/cmd", kOwner, 0755);
        link("/shared/link-by-root", base_ + "/safe/cmd", 0);
        // Differs from link-by-root only in the link's owner, which turns the answer from kOwner
        // to none.
        link("/shared/link-by-stranger", base_ + "/safe/cmd", kStranger);
    }

    void dir(const std::string& path, uid_t uid, mode_t mode)
    {
        std::filesystem::create_directory(base_ + path);
        ASSERT_EQ(chown((base_ + path).c_str(), uid, uid), 0);
        // Set explicitly because the umask applies at creation: with 022 a directory meant to be
        // 0777 would come out as 0755 and no longer be open to anybody.
        ASSERT_EQ(chmod((base_ + path).c_str(), mode), 0);
    }
    void file(const std::string& path, uid_t uid, mode_t mode)
    {
        std::string full = base_ + path;
        FILE* f = std::fopen(full.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The file stays empty, since the tests look at ownership and mode and do not run it.
        std::fclose(f);
        ASSERT_EQ(chown(full.c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(full.c_str(), mode), 0);
    }
    void link(const std::string& path, const std::string& target, uid_t uid)
    {
        std::string full = base_ + path;
        ASSERT_EQ(symlink(target.c_str(), full.c_str()), 0);
        // lchown changes the link itself. chown would follow it, giving the target another owner,
        // and would fail on the dangling link and the loop.
        ASSERT_EQ(lchown(full.c_str(), uid, uid), 0);
    }

    tw_test::TempRoot root_;
    std::string base_;
};

TEST_F(CommandOwner, OwnerOnlyWhereNobodyElseCanHavePutTheCommand)
{
    struct Row {
        const char* legend;
        std::string path;  // under the root; relative when it does not start with "/"
        uid_t owner;       // kNone: no owner, only root and the daemon's user are trusted
    };
    // clang-format off
    const Row rows[] = {
        {"the owner's command in the owner's home", "/home/owner/bin/regbank", kOwner},
        {"a file of the owner in a directory of root", "/safe/cmd", kOwner},
        {"a command of root", "/safe/cmd-root", 0},
        {"a link of root: the owner of the file it leads to", "/safe/link-by-root", kOwner},
        {"a link of the owner beside the command", "/home/owner/bin/regbank-link", kOwner},
        {"a link of another user in a directory only root can change", "/safe/link-by-stranger", kOwner},
        {"a linked directory on the way", "/dirlink/cmd", kOwner},
        {"a dot-dot on the way", "/safe/dir/../cmd", kOwner},
        {"missing: nobody else", "/safe/none", kNone},
        {"a dangling link", "/safe/dangling", kNone},
        {"a link loop", "/safe/loop", kNone},
        {"a directory", "/safe/dir", kNone},
        {"a FIFO", "/safe/fifo", kNone},
        {"a command that its group can change", "/safe/cmd-group-writable", kNone},
        {"in a directory of a third user", "/home/stranger/cmd", kNone},
        {"in a directory anybody can change", "/open/cmd", kNone},
        {"a link of root in a directory anybody can change, not sticky: anybody can replace it", "/open/link-by-root",
         kNone},
        {"in a directory its group can change", "/group/cmd", kNone},
        {"a link into a directory anybody can change", "/safe/to-open", kNone},
        {"the owner's file in a sticky directory: anybody could have made it first", "/shared/cmd", kNone},
        {"a link of root in a sticky directory", "/shared/link-by-root", kOwner},
        {"a link of a third user in a sticky directory", "/shared/link-by-stranger", kNone},
        {"a relative name", "safe/cmd", kNone},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // A relative name is passed as it stands; putting the root in front would make it absolute
        // and hide the case.
        const std::string path = r.path[0] == '/' ? base_ + r.path : r.path;
        // Preset so that a refused path also proves that the call left the caller's variable
        // alone.
        uid_t owner = kNone;
        const bool found = regbank_command_owner(path.c_str(), 0, &owner);
        EXPECT_EQ(found, r.owner != kNone);
        EXPECT_EQ(owner, r.owner);
    }
}

// The daemon's own user counts like root: its directories and links are trusted.
TEST_F(CommandOwner, TheDaemonsOwnUserCountsLikeRoot)
{
    // With 0 as the daemon's user, the directory of user 4712 spoils the path; with 4712 the same
    // path is accepted. The answer is still 4711, the file's owner, not the directory's.
    uid_t owner = kNone;
    EXPECT_FALSE(regbank_command_owner((base_ + "/home/stranger/cmd").c_str(), 0, &owner));
    EXPECT_TRUE(regbank_command_owner((base_ + "/home/stranger/cmd").c_str(), kStranger, &owner));
    EXPECT_EQ(owner, kOwner);
    // Reset, or the value left by the call before would satisfy the last check.
    owner = kNone;
    EXPECT_TRUE(regbank_command_owner((base_ + "/shared/link-by-stranger").c_str(), kStranger, &owner));
    EXPECT_EQ(owner, kOwner);
}

}  // namespace
