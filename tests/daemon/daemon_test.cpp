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

// The daemon; its log lines go to the system log of the test (log.ok() is
// asserted first: without a private /dev they would reach the console).
std::unique_ptr<Child> start_daemon(const tw_test::TempRoot& root, const tw_test::SystemLog& log,
                                    std::vector<std::string> args, const std::vector<std::string>& env = {})
{
    EXPECT_TRUE(log.ok()) << log.why();
    if (!log.ok())
        return nullptr;
    args.insert(args.begin(), {"-x", tw_test::program("regbank")});
    return std::make_unique<Child>("Tidewarden", args, root.path("/daemon.out"), root.path("/daemon.err"), env);
}

const std::string kMonitorLine = "start communication monitoring thread";

// The log's texts without the communication monitor thread's line, which
// comes at a moment of that thread's choosing.
std::string main_thread_lines(const tw_test::SystemLog& log)
{
    std::string text = log.texts();
    const std::string line = kMonitorLine + "\n";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line))
        text.erase(at, line.size());
    return text;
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
    // clang-format off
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
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        tw_test::SystemLog log;
        ASSERT_TRUE(log.ok()) << log.why();
        Child daemon("Tidewarden", row.args, root.path("/out"), root.path("/err"));
        EXPECT_EQ(daemon.wait_exit(5000), row.status);
        EXPECT_EQ(daemon.out(), row.output);
        ASSERT_TRUE(log.sync());
        EXPECT_EQ(log.texts(), "start proc\n");
    }
}

TEST(DaemonStart, MissingDeviceEndsWith254AndTheRestartModeDecidesTheStartMessage)
{
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        bool startMessage;
    };
    // clang-format off
    const Row rows[] = {
        {"normal start", {}, true},
        {"-s 1: no start message", {"-s", "1"}, false},
        {"-s 256 is 0 in its low 8 bits", {"-s", "256"}, true},
        {"-s abc is 0", {"-s", "abc"}, true},
        {"-s 2: any other non-zero value", {"-s", "2"}, false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        tw_test::RegbankServer regbank;
        tw_test::SystemLog log;
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-i", root.path("/dev/ttyUSB0")});
        auto daemon = start_daemon(root, log, args);
        ASSERT_TRUE(daemon);
        const pid_t pid = daemon->pid();
        EXPECT_EQ(daemon->wait_exit(10000), 254);
        ASSERT_TRUE(log.sync());
        // The whole log as the controller's system log daemon gets it: every
        // line under the identity Tidewarden with the daemon's process ID, of
        // the user facility, the failure at priority error.
        const std::string start = row.startMessage ? "start Tidewarden (Version 1.40)\n" : "";
        EXPECT_EQ(main_thread_lines(log), "start proc\n" + start + "Serial Open Error\nend proc\n");
        EXPECT_EQ(log.count(kMonitorLine), 1);
        for (const syslogsim::Message& m : log.messages()) {
            if (m.ident == "syslog-sync")
                continue;
            SCOPED_TRACE(m.text);
            EXPECT_EQ(m.ident, "Tidewarden");
            EXPECT_EQ(m.pid, pid);
            EXPECT_EQ(m.facility, LOG_USER >> 3);
            EXPECT_EQ(m.severity, m.text == "Serial Open Error" ? LOG_ERR : LOG_INFO);
        }
    }
}

TEST(DaemonStart, VersionQueryGoesOutAtStart)
{
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    tw_test::SystemLog log;
    link_test::Pty pty;
    ASSERT_GE(pty.master, 0);
    auto daemon = start_daemon(root, log, {"-i", pty.slave});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(link_test::hex(pty.read_bytes(8, 10000)), "5500010005700309");
    EXPECT_TRUE(pty.read_bytes(1, 300).empty());
    EXPECT_EQ(daemon->wait_exit(0), -1);  // still running
    daemon->stop();
    ASSERT_TRUE(log.sync());
    EXPECT_TRUE(in_order(log.texts(), {"start proc", "check EnOcean USB dongle"})) << log.texts();
}

TEST(DaemonIdentification, CorrectAnswerWritesRecvInfoAndLogsTheIdentity)
{
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    tw_test::SystemLog log;
    Simulator sim(root, {"--answer", "good"});
    ASSERT_TRUE(sim.ready());
    auto daemon = start_daemon(root, log, {"-i", sim.link()});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(tw_test::wait_until([&] { return root.read(fixed::kRecvInfo).size() >= 26; }, 10000));
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    ASSERT_TRUE(log.sync());
    EXPECT_EQ(main_thread_lines(log),
              "start proc\nstart Tidewarden (Version 1.40)\ncheck EnOcean USB dongle\n"
              "detect EnOcean USB dongle\nAPP Version  : 2.11.1.0\nAPI Version  : 2.6.3.0\n"
              "Chip ID      : 019A0BC4\nChip Version : 45020000\nApp desc.    : TESTAPP\n");
    EXPECT_EQ(sim.queries(), 1);
}

TEST(DaemonIdentification, RadioTelegramBeforeTheAnswerIsRefusedThenTheDongleIsAskedAgain)
{
    // The first packet is a radio telegram: refused as version answer. Without
    // a second query the daemon would stay deaf until restarted.
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    tw_test::SystemLog log;
    Simulator sim(root, {"--answer", "none"},
                  "wait-query\n"
                  "erp1 F6 30 019A0BC4 30 74\n"
                  "answer good\n"
                  "wait-query\n"
                  "print asked again\n");
    ASSERT_TRUE(sim.ready());
    auto daemon = start_daemon(root, log, {"-i", sim.link()});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "EnOcean device is not used.") > 0; }, 10000));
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
    tw_test::SystemLog log;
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
    auto daemon = start_daemon(root, log, {"-i", sim.link()});
    ASSERT_TRUE(daemon);
    // proc_radio_telegram drops a telegram that is not generic-profile with "N/A(2)".
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "N/A(2)") == 1; }, 10000));
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(sim.out(), "unplugged") == 1; }, 5000));
    long ticksBefore = daemon->cpu_ticks();
    auto wallBefore = std::chrono::steady_clock::now();

    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "N/A(2)") == 2; }, 10000)) << daemon->out();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    double cpu = static_cast<double>(daemon->cpu_ticks() - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_GT(wall, 2.5);
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";

    EXPECT_EQ(sim.queries(), 1);
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    ASSERT_TRUE(log.sync());
    EXPECT_EQ(log.count("check EnOcean USB dongle", LOG_INFO), 1) << log.texts();
    EXPECT_EQ(log.count("Serial Open Error"), 0) << log.texts();
    EXPECT_EQ(daemon->wait_exit(0), -1);
}

TEST(DaemonReopen, LongOutageEndsTheLoopAndMainReopensLater)
{
    // The dongle stays away for 14 s: the loop's own reopening after 3 s fails,
    // 10 s later it logs "Serial Open Error" and gives up; main waits 5 s and
    // opens the port again. The receive state is kept: no second query.
    tw_test::TempRoot root;
    tw_test::RegbankServer regbank;
    tw_test::SystemLog log;
    Simulator sim(root, {"--answer", "good"},
                  "wait-query\n"
                  "sleep 300\n"
                  "print unplugged\n"
                  "hangup 14000\n"
                  "sleep 5500\n"
                  "erp1 F6 30 019A0BC4 30 74\n");
    ASSERT_TRUE(sim.ready());
    auto daemon = start_daemon(root, log, {"-i", sim.link()});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(sim.out(), "unplugged") == 1; }, 5000));
    ASSERT_TRUE(tw_test::wait_until([&] { return root.exists(fixed::kRecvInfo); }, 5000));
    long ticksBefore = daemon->cpu_ticks();
    auto wallBefore = std::chrono::steady_clock::now();

    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(daemon->out(), "N/A(2)") == 1; }, 25000)) << log.texts();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    double cpu = static_cast<double>(daemon->cpu_ticks() - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";
    ASSERT_TRUE(log.sync());
    EXPECT_EQ(log.count("Serial Open Error", LOG_ERR), 1) << log.texts();
    EXPECT_EQ(log.count("check EnOcean USB dongle", LOG_INFO), 1) << log.texts();
    EXPECT_EQ(sim.queries(), 1);
    EXPECT_EQ(daemon->wait_exit(0), -1);
}

TEST(DaemonLog, MirrorOnStandardErrorOnlyWhenAsked)
{
    // TIDEWARDEN_LOG_STDERR=1 mirrors each log line to standard error, as
    // "Tidewarden[PID]: TEXT"; the system log gets the lines either way.
    struct Row {
        const char* legend;
        std::vector<std::string> env;
        bool mirrored;
    };
    // clang-format off
    const Row rows[] = {
        {"no mirror by default", {}, false},
        {"TIDEWARDEN_LOG_STDERR=1 mirrors", {"TIDEWARDEN_LOG_STDERR=1"}, true},
        {"another value does not", {"TIDEWARDEN_LOG_STDERR=yes"}, false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        tw_test::RegbankServer regbank;
        tw_test::SystemLog log;
        auto daemon = start_daemon(root, log, {"-s", "1", "-i", root.path("/dev/ttyUSB0")}, row.env);
        ASSERT_TRUE(daemon);
        const std::string tag = "Tidewarden[" + std::to_string(daemon->pid()) + "]: ";
        EXPECT_EQ(daemon->wait_exit(10000), 254);
        ASSERT_TRUE(log.sync());
        EXPECT_EQ(main_thread_lines(log), "start proc\nSerial Open Error\nend proc\n");
        // The mirror holds the same lines in the same order.
        std::string expected;
        for (const syslogsim::Message& m : log.messages())
            if (m.ident == "Tidewarden")
                expected += tag + m.text + "\n";
        EXPECT_EQ(daemon->err(), row.mirrored ? expected : "");
    }
}
