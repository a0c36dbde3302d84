// The whole daemon against the dongle simulator and our regbank server, in a
// temporary root: options, start-up failures, identification and the reopen rules.
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/daemon.h"
#include "link/child_process.h"
#include "link/link.h"
#include "link/link_test_util.h"
#include "support/test_support.h"

using link_test::Child;
using link_test::count_of;
using link_test::Simulator;

namespace {

const std::string kUsage =
    "Usage: Tidewarden [options]\n"
    "Options:\n"
    "  -h                help displays (this command) \n"
    "  -x <file path>    set regbank command file path\n"
    "                    <default: /home/velk/bin/regbank\n"
    "  -i <device>       set EnOcean Serial port device file path\n"
    "                    <default: /dev/ttyUSB0\n";

const std::vector<std::string> kLogToStderr = {"TIDEWARDEN_LOG_STDERR=1"};

// The daemon with its log mirrored to standard error.
std::unique_ptr<Child> start_daemon(const tw_test::TempRoot& root, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-x", tw_test::program("regbank")});
    return std::make_unique<Child>("Tidewarden", args, root.path("/daemon.out"), root.path("/daemon.err"),
                                   kLogToStderr);
}

// Position of each text in order within haystack; false when one is missing or out of order.
bool in_order(const std::string& haystack, const std::vector<std::string>& texts)
{
    size_t at = 0;
    for (const std::string& t : texts) {
        at = haystack.find(t, at);
        if (at == std::string::npos)
            return false;
        at += t.size();
    }
    return true;
}

}  // namespace

TEST(DaemonOptions, UsageAndOptionTable)
{
    const std::string long127(127, 'd');
    const std::string long63(63, 'r');
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const Row rows[] = {
        {"-h prints the usage text", {"-h"}, 0, kUsage},
        {"--help too", {"--help"}, 0, kUsage},
        {"-x before -h prints the path line first", {"-x", "/opt/bin/tool", "-h"}, 0,
         "regbank file path:  /opt/bin/tool\n" + kUsage},
        {"unknown options are skipped; the argument after one is read as an option",
         {"-v", "-i", "/dev/ttyS3", "--verbose", "-h"}, 0, "serial device: /dev/ttyS3\n" + kUsage},
        {"options after -h have no effect", {"-h", "-x", "/opt/bin/tool"}, 0, kUsage},
        {"-s takes its value without a message", {"-s", "1", "-h"}, 0, kUsage},
        {"-i of 127 characters fits whole", {"-i", long127, "-h"}, 0, "serial device: " + long127 + "\n" + kUsage},
        {"-x of 63 characters fits whole", {"-x", long63, "-h"}, 0, "regbank file path:  " + long63 + "\n" + kUsage},
        {"-i of 128 characters is refused, never cut", {"-i", long127 + "X"}, 1,
         "value of option -i is too long (at most 127 characters)\n" + kUsage},
        {"-x of 64 characters is refused, never cut", {"-x", long63 + "X"}, 1,
         "value of option -x is too long (at most 63 characters)\n" + kUsage},
        {"-x as the last argument", {"-x"}, 1, "option -x needs a value\n" + kUsage},
        {"-i as the last argument", {"-s", "1", "-i"}, 1, "option -i needs a value\n" + kUsage},
        {"-s as the last argument", {"-s"}, 1, "option -s needs a value\n" + kUsage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        Child daemon("Tidewarden", row.args, root.path("/out"), root.path("/err"), kLogToStderr);
        EXPECT_EQ(daemon.wait_exit(5000), row.status);
        EXPECT_EQ(daemon.out(), row.output);
        std::string log = daemon.err();
        EXPECT_EQ(count_of(log, "start proc"), 1);
        EXPECT_EQ(count_of(log, "end proc"), 0);
    }
}

TEST(DaemonStart, MissingDeviceEndsWith254AndTheRestartModeDecidesTheStartMessage)
{
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        bool startMessage;
    };
    const Row rows[] = {
        {"normal start", {}, true},
        {"-s 1: no start message", {"-s", "1"}, false},
        {"-s 256 is 0 in its low 8 bits", {"-s", "256"}, true},
        {"-s abc is 0", {"-s", "abc"}, true},
        {"-s 2: any other non-zero value", {"-s", "2"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        tw_test::RegbankServer regbank;
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-i", root.path("/dev/ttyUSB0")});
        auto daemon = start_daemon(root, args);
        EXPECT_EQ(daemon->wait_exit(10000), 254);
        std::string log = daemon->err();
        EXPECT_TRUE(in_order(log, {"start proc", "Serial Open Error", "end proc"})) << log;
        EXPECT_EQ(count_of(log, "start Tidewarden (Version 1.40)"), row.startMessage ? 1 : 0) << log;
        EXPECT_EQ(count_of(log, "check EnOcean USB dongle"), 0);
    }
}

TEST(DaemonStart, VersionQueryGoesOutAtStart)
{
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    link_test::Pty pty;
    ASSERT_GE(pty.master, 0);
    auto daemon = start_daemon(root, {"-i", pty.slave});
    EXPECT_EQ(link_test::hex(pty.read_bytes(8, 10000)), "5500010005700309");
    EXPECT_TRUE(pty.read_bytes(1, 300).empty());
    EXPECT_EQ(daemon->wait_exit(0), -1);  // still running
    daemon->stop();
    EXPECT_TRUE(in_order(daemon->err(), {"start proc", "check EnOcean USB dongle"}));
}

TEST(DaemonIdentification, CorrectAnswerWritesRecvInfoAndLogsTheIdentity)
{
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    Simulator sim(root, {"--answer", "good"});
    ASSERT_TRUE(sim.ready());
    auto daemon = start_daemon(root, {"-i", sim.link()});
    ASSERT_TRUE(tw_test::wait_until([&] { return root.read(fixed::kRecvInfo).size() >= 26; }, 10000));
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    EXPECT_TRUE(in_order(daemon->err(),
                         {"start proc", "start Tidewarden (Version 1.40)", "check EnOcean USB dongle",
                          "detect EnOcean USB dongle\n", "APP Version  : 2.11.1.0\n", "API Version  : 2.6.3.0\n",
                          "Chip ID      : 019A0BC4\n", "Chip Version : 45020000\n", "App desc.    : TESTAPP\n"}))
        << daemon->err();
    EXPECT_EQ(sim.queries(), 1);
}

TEST(DaemonIdentification, RadioTelegramBeforeTheAnswerIsRefusedThenTheDongleIsAskedAgain)
{
    // The first packet is a radio telegram: refused as version answer. Without
    // a second query the daemon would stay deaf until restarted.
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    Simulator sim(root, {"--answer", "none"},
                  "wait-query\n"
                  "erp1 F6 30 019A0BC4 30 74\n"
                  "answer good\n"
                  "wait-query\n"
                  "print asked again\n");
    ASSERT_TRUE(sim.ready());
    auto daemon = start_daemon(root, {"-i", sim.link()});
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "EnOcean device is not used.") > 0; },
                                    10000));
    EXPECT_TRUE(in_order(daemon->out(), {"illegal Return Code:f6\n", "EnOcean device is not used.\n"}));
    EXPECT_FALSE(root.exists(fixed::kRecvInfo));
    auto refused = std::chrono::steady_clock::now();

    // After the 5 s pause the port is reopened and the dongle asked again.
    ASSERT_TRUE(tw_test::wait_until([&] { return root.read(fixed::kRecvInfo).size() >= 26; }, 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - refused, std::chrono::seconds(4));
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    EXPECT_EQ(sim.queries(), 2);
    EXPECT_EQ(count_of(daemon->out(), "EnOcean device is not used."), 1);
    EXPECT_EQ(daemon->wait_exit(0), -1);
}

TEST(DaemonReopen, UnpluggedDongleIsWaitedForQuietlyAndNotAskedAgain)
{
    // Once identified the dongle is unplugged for 2 s: the daemon's port is hung
    // up (readable, nothing to read). It must sleep through the outage, reopen
    // after 3 s and carry on, without a second version query.
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    Simulator sim(root, {"--answer", "good"},
                  "wait-query\n"
                  "sleep 500\n"
                  "erp1 F6 30 019A0BC4 30 74\n"
                  "sleep 500\n"
                  "print unplugged\n"
                  "hangup 2000\n"
                  "sleep 2500\n"
                  "print sending\n"
                  "erp1 F6 30 019A0BC4 30 74\n");
    ASSERT_TRUE(sim.ready());
    auto daemon = start_daemon(root, {"-i", sim.link()});
    // proc_radio_telegram drops a telegram that is not generic-profile with "N/A(2)".
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "N/A(2)") == 1; }, 10000));
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(sim.out(), "unplugged") == 1; }, 5000));
    long ticksBefore = daemon->cpu_ticks();
    auto wallBefore = std::chrono::steady_clock::now();

    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "N/A(2)") == 2; }, 10000))
        << daemon->out();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    double cpu = static_cast<double>(daemon->cpu_ticks() - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_GT(wall, 2.5);
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";

    EXPECT_EQ(sim.queries(), 1);
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    EXPECT_EQ(count_of(daemon->err(), "Serial Open Error"), 0);
    EXPECT_EQ(daemon->wait_exit(0), -1);
}

TEST(DaemonReopen, LongOutageEndsTheLoopAndMainReopensLater)
{
    // The dongle stays away for 14 s: the loop's own reopening after 3 s fails,
    // 10 s later it logs "Serial Open Error" and gives up; main waits 5 s and
    // opens the port again. The receive state is kept: no second query.
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    Simulator sim(root, {"--answer", "good"},
                  "wait-query\n"
                  "sleep 300\n"
                  "print unplugged\n"
                  "hangup 14000\n"
                  "sleep 5500\n"
                  "erp1 F6 30 019A0BC4 30 74\n");
    ASSERT_TRUE(sim.ready());
    auto daemon = start_daemon(root, {"-i", sim.link()});
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(sim.out(), "unplugged") == 1; }, 5000));
    ASSERT_TRUE(tw_test::wait_until([&] { return root.exists(fixed::kRecvInfo); }, 5000));
    long ticksBefore = daemon->cpu_ticks();
    auto wallBefore = std::chrono::steady_clock::now();

    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "N/A(2)") == 1; }, 25000))
        << daemon->err();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    double cpu = static_cast<double>(daemon->cpu_ticks() - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";
    EXPECT_EQ(count_of(daemon->err(), "Serial Open Error"), 1);
    EXPECT_EQ(count_of(daemon->err(), "check EnOcean USB dongle"), 1);
    EXPECT_EQ(sim.queries(), 1);
    EXPECT_EQ(daemon->wait_exit(0), -1);
}
