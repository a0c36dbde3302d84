// The register table tool run as a user of its own: the running daemon talks
// to a server of the user who owns the regbank command named by -x, and to no
// other user's server but root's and its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "faults/plant.h"

using faults::count_of;
using faults::Plant;
using tw_test::lines_of;

namespace {

constexpr uid_t kOwner = 4711;     // owns the regbank command
constexpr uid_t kStranger = 4712;  // a third user

// The start-up writes: columns 0..9 of each slot with 0, 0, 99, 0 x 5, 99, 99.
std::vector<std::string> startup_writes()
{
    const int32_t values[10] = {0, 0, 99, 0, 0, 0, 0, 0, 99, 99};
    std::vector<std::string> lines;
    for (int s = 0; s < 16; ++s)
        for (int c = 0; c < 10; ++c)
            lines.push_back("-w " + std::to_string(values[c]) + " -t " + std::to_string(RegisterMap[s][c]));
    return lines;
}

TEST(FaultsTableOwner, OnlyTheOwnerOfTheRegbankCommandIsTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run servers as other users";
    struct Row {
        const char* legend;
        uid_t server;       // the user who runs our regbank server
        bool commandThere;  // the file that -x names exists
        bool trusted;
    };
    // clang-format off
    const Row rows[] = {
        {"a server of the owner of the -x command", kOwner, true, true},
        {"a server of a third user", kStranger, true, false},
        {"a server of the owner, but no file at the -x path", kOwner, false, false},
    };
    // clang-format on
    namespace fs = std::filesystem;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        Plant p;
        // The server's user reaches its socket, table and journal in /tmp
        // (sticky and writable by all, as on the controller).
        ASSERT_EQ(chmod(p.root.dir().c_str(), 0755), 0);
        ASSERT_EQ(chmod(p.root.path("/tmp").c_str(), 01777), 0);
        // The regbank command in the home of its owner, who runs it.
        const std::string bin = p.root.path("/home/velk/bin");
        fs::create_directories(bin);
        const std::string command = bin + "/regbank";
        fs::copy_file(tw_test::program("regbank"), command);
        for (const std::string& path : {p.root.path("/home/velk"), bin, command})
            ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);

        tw_test::RegbankOptions asUser;
        asUser.user = r.server;
        asUser.command = command;
        p.regbank.reset();
        p.journal = p.root.path("/tmp/journal.txt");
        p.regbank = std::make_unique<tw_test::RegbankServer>(p.journal, asUser);
        struct stat sock {};
        ASSERT_EQ(lstat(p.root.path(fixed::kRegbankSocket).c_str(), &sock), 0);
        ASSERT_EQ(sock.st_uid, r.server);
        const std::string xPath = r.commandThere ? command : bin + "/regbank-gone";
        p.start({"-x", xPath});

        const std::vector<std::string> expected = startup_writes();
        if (r.trusted) {
            if (!tw_test::wait_until(
                    [&] { return lines_of(p.root.read("/tmp/journal.txt")).size() >= expected.size(); }, 10000)) {
                ADD_FAILURE() << "start-up writes missing\n" << p.out();
                continue;
            }
            std::vector<std::string> got = lines_of(p.root.read("/tmp/journal.txt"));
            got.resize(expected.size());
            EXPECT_EQ(got, expected);
            EXPECT_EQ(count_of(p.out(), "Not connect\n"), 0);
        } else {
            if (!tw_test::wait_until([&] { return count_of(p.out(), "Not connect\n") >= 160; }, 10000)) {
                ADD_FAILURE() << "start-up writes not refused\n" << p.out();
                continue;
            }
            EXPECT_GE(count_of(p.err(), xPath + " -w 0 -t 300: Permission denied\n"), 1) << p.err();
            EXPECT_EQ(p.root.read("/tmp/journal.txt"), "");
        }
        EXPECT_TRUE(p.running());
    }
}

}  // namespace
