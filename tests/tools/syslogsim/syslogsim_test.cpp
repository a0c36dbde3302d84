// Tests of syslogsim: the message parser, the recorded lines, and the program
// around the daemon: its private /dev, its receiver, and a machine's own
// /dev/log left alone.
#include "tools/syslogsim/syslogsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "link/child_process.h"
#include "support/test_support.h"

namespace {

using link_test::count_of;

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

}  // namespace

TEST(SyslogParse, Table)
{
    struct Row {
        const char* legend;
        std::string datagram;
        int facility, severity;
        const char* ident;
        long pid;
        const char* text;
    };
    // clang-format off
    const Row rows[] = {
        {"glibc with LOG_PID", "<14>Dec 16 18:24:15 Tidewarden[1234]: start proc", 1, 6, "Tidewarden", 1234,
         "start proc"},
        {"error priority, single-digit day", "<11>Jan  5 07:00:01 Tidewarden[7]: Serial Open Error", 1, 3,
         "Tidewarden", 7, "Serial Open Error"},
        {"without pid", "<13>Dec 16 18:24:15 me: hello", 1, 5, "me", -1, "hello"},
        {"without time stamp", "<15>syslog-sync: 3", 1, 7, "syslog-sync", -1, "3"},
        {"the text keeps a later colon", "<14>Dec 16 18:24:15 Tidewarden[9]: APP Version  : 2.11.1.0", 1, 6,
         "Tidewarden", 9, "APP Version  : 2.11.1.0"},
        {"trailing zero byte and line feed dropped", std::string("<14>x[1]: y\n\0", 12), 1, 6, "x", 1, "y"},
        {"local7 facility", "<190>Dec 16 18:24:15 d[2]: t", 23, 6, "d", 2, "t"},
        {"no priority: all text", "plain words", -1, -1, "", -1, "plain words"},
        {"a bracket that is no pid stays in the identity", "<14>a[b]: t", 1, 6, "a[b]", -1, "t"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        syslogsim::Message m = syslogsim::parse_message(row.datagram);
        EXPECT_EQ(m.facility, row.facility);
        EXPECT_EQ(m.severity, row.severity);
        EXPECT_EQ(m.ident, row.ident);
        EXPECT_EQ(m.pid, row.pid);
        EXPECT_EQ(m.text, row.text);
    }
}

TEST(SyslogRecord, OneLinePerMessage)
{
    syslogsim::Message m = syslogsim::parse_message("<11>Dec 16 18:24:15 Tidewarden[42]: two\nlines\tand a tab");
    EXPECT_EQ(syslogsim::record_line(m, "18:24:15.001"),
              "18:24:15.001 user.err Tidewarden[42]: two#012lines\tand a tab");
    EXPECT_EQ(syslogsim::record_line(syslogsim::parse_message("raw"), "00:00:00.000"), "00:00:00.000 ? : raw");
}

TEST(SyslogSim, DaemonLogIsRecordedAndTheMachinesLogIsLeftAlone)
{
    // This test process has a private /dev of its own (made at its start);
    // the receiver bound here stands for a machine that has a system log.
    tw_test::TempRoot root;
    tw_test::SystemLog machine;
    ASSERT_TRUE(machine.ok()) << machine.why();
    struct stat before {};
    ASSERT_EQ(stat("/dev/log", &before), 0);

    // Inside: the daemon (no such device: it logs and ends with 254) and a
    // look at the /dev it has.
    const std::string record = root.path("/syslog.txt");
    const std::string command =
        tw_test::program("syslogsim") + " --record " + quoted(record) + " -- sh -c " +
        quoted(tw_test::program("Tidewarden") + " -s 1 -i /dev/ttyUSB0 >/dev/null; s=$?; " + "ls /dev; exit $s");
    int status = -1;
    std::string listing = tw_test::run(command, &status);
    EXPECT_EQ(status, 254);
    EXPECT_EQ(listing, "fd\nfull\nlog\nnull\nptmx\npts\nrandom\nshm\nstderr\nstdin\nstdout\nurandom\nzero\n")
        << "no console, no terminals";

    std::string lines = link_test::file_text(record);
    EXPECT_EQ(count_of(lines, " user.info Tidewarden["), 3) << lines;  // start, monitor thread, end
    EXPECT_EQ(count_of(lines, " user.err Tidewarden["), 1) << lines;
    EXPECT_NE(lines.find("]: start proc\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("]: Serial Open Error\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("]: end proc\n"), std::string::npos) << lines;

    // The machine's socket got nothing and is still the same socket.
    ASSERT_TRUE(machine.sync());
    EXPECT_EQ(machine.texts(), "");
    struct stat after {};
    ASSERT_EQ(stat("/dev/log", &after), 0);
    EXPECT_TRUE(S_ISSOCK(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(SyslogSim, ExitStatusesAndSignals)
{
    tw_test::TempRoot root;
    const std::string sim = tw_test::program("syslogsim") + " --record " + quoted(root.path("/log.txt"));
    struct Row {
        const char* legend;
        std::string command;
        int status;
        const char* output;
    };
    // clang-format off
    const Row rows[] = {
        {"the command's status is passed on", sim + " -- sh -c 'echo ran; exit 3'", 3, "ran\n"},
        {"a signal that ended the command gives 128 + signal", sim + " -- sh -c 'kill -USR1 $$'", 128 + SIGUSR1, ""},
        {"a command that cannot be started", sim + " -- /nonexistent/program 2>/dev/null", 127, ""},
        {"no record file given: usage, nothing run", tw_test::program("syslogsim") + " -- echo ran 2>/dev/null", 125,
         ""},
        // Without the right to make a namespace the command must not run at
        // all: its log lines would reach the console.
        {"no namespace: nothing run",
         "setpriv --bounding-set -sys_admin --inh-caps -sys_admin " + sim + " -- echo ran 2>/dev/null", 125, ""},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        int status = -1;
        EXPECT_EQ(tw_test::run(row.command, &status), row.output);
        EXPECT_EQ(status, row.status);
    }

    // TERM to syslogsim reaches the command.
    link_test::Child child("syslogsim", {"--record", root.path("/log.txt"), "--", "sleep", "30"}, root.path("/out"),
                           root.path("/err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait_exit(5000), 128 + SIGTERM);
}
