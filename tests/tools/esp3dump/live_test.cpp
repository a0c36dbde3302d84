// esp3dump as a program against the dongle simulator on a pseudo-terminal:
// the live mode, the version query, statistics, recording and replay, and the
// messages and exit codes of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "link/child_process.h"
#include "link/link_test_util.h"
#include "support/test_support.h"

using link_test::Child;
using link_test::count_of;
using link_test::file_text;
using link_test::Simulator;

namespace {

// Four telegrams of one lamp sensor with different dBm, 400 ms apart, then a
// damaged header, junk and a rocker telegram; played after a first pause.
const std::string kScript =
    "sleep 800\n"
    "erp2 07 0412A001 180000000000000000000000000000000000000000000000000000 58\n"
    "sleep 400\n"
    "erp2 07 0412A001 19FFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000000000 70\n"
    "sleep 400\n"
    "erp2 07 0412A001 1A0000000000000000000000000000000000000000000000000000 64\n"
    "sleep 400\n"
    "erp2 05 0412A0FF 004B405AC81234000000 55\n"
    "sleep 400\n"
    "send 01 02 55000A0701EC\n"
    "erp1 F6 30 019A0BC4 30 74\n";

// The packet lines of an output without their time column.
std::vector<std::string> packet_lines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    std::regex timed(R"(^(\d\d:\d\d:\d\d\.\d\d\d|\+\d+\.\d\d\d) (type .*|header crc error.*|skipped .*)$)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, timed))
            lines.push_back(m[2]);
    return lines;
}

// The peak resident memory of a process in KiB (VmHWM); -1 when unknown.
long peak_kib(pid_t pid)
{
    const std::string status = file_text("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// esp3dump in the root, its output in files named after tag.
std::unique_ptr<Child> start_dump(const tw_test::TempRoot& root, const std::string& tag,
                                  const std::vector<std::string>& args)
{
    return std::make_unique<Child>("esp3dump", args, root.path("/" + tag + ".out"), root.path("/" + tag + ".err"));
}

// Stops a running esp3dump as Ctrl-C would; its exit status.
int interrupt(Child& dump)
{
    kill(dump.pid(), SIGINT);
    return dump.wait_exit(10000);
}

const std::vector<std::string> kExpectedLines = {
    "type 10 ERP2 0412A001 -58 dBm level 3  data  group 0 region 0 battery 3 eval 0  1st 0x0000000"
    "  2nd 0x1ffffff  lamps off on -- -- --",
    "type 10 ERP2 0412A001 -70 dBm level 2  data  group 1 region 0 battery 3 eval 0  3rd 0x1ffffff"
    "  4th 0x1ffffff  lamps off on on on --",
    "type 10 ERP2 0412A001 -64 dBm level 3  data  group 2 region 0 battery 3 eval 0  5th 0x1ffffff"
    "  lamps off on on on on",
    "type 10 ERP2 0412A0FF -55 dBm level 3  teach-in",
    "skipped 2 bytes",
    "header crc error: 55 00 0A 07 01 EC, sync byte dropped",
    "skipped 5 bytes",
    "type 1 ERP1 019A0BC4 -74 dBm level 2  other RORG F6",
};

}  // namespace

TEST(Esp3dumpLive, ShowsRecordsAndCountsWhatTheDongleSends)
{
    tw_test::TempRoot root;
    Simulator sim(root, {"--answer", "none"}, kScript);
    ASSERT_TRUE(sim.ready());
    auto dump = start_dump(root, "live", {"--stats", "--record", root.path("/rec.txt"), sim.link()});
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(dump->out(), "other RORG F6") == 1; }, 20000))
        << dump->out() << dump->err();
    EXPECT_EQ(interrupt(*dump), 0);
    const std::string out = dump->out();
    EXPECT_EQ(packet_lines(out), kExpectedLines) << out;
    // The teach-in as the daemon prints it.
    EXPECT_NE(out.find("Generic Profile Teach In Telegram ID: 0412A0FF\n00 4B 40 5A C8 12 34 00 00 00 01 37 F1 00 00 "
                       "00 \nChannel Type 1\nSignal Type 1\nValue Type 1\nResolution a\nEngineering Min c8\n"
                       "Scaling Min 1\nEngineering Max 23\nScaling Max 4\n"),
              std::string::npos);
    // Statistics at the end: per sender, dBm min/mean/max exact; the lamp
    // sensor's three telegrams give intervals, the others none.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex(R"(\n0412A001 +3 +-70 +-64\.0 +-58 +(\d+\.\d+) +(\d+\.\d+) +(\d+\.\d+) +\d+\.\d+\n)")))
        << out;
    EXPECT_LE(std::stod(m[1]), std::stod(m[2]));
    EXPECT_LE(std::stod(m[2]), std::stod(m[3]));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n019A0BC4 +1 +-74 +-74\.0 +-74 +- +- +- +\d+\.\d+\n)"))) << out;
    EXPECT_NE(out.find("end: 5 packets (5 crc ok, 0 data crc errors), 1 header crc error, 7 bytes skipped, "
                       "0 bytes incomplete at the end, 180 bytes read\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(dump->err(), "");
    EXPECT_EQ(sim.queries(), 0);  // nothing was written to the dongle

    // The recording played by the simulator into esp3dump gives the same
    // packets, and so does the recording read as a file.
    const std::string capture = file_text(root.path("/rec.txt"));
    ASSERT_EQ(capture.rfind("# esp3dump capture of ", 0), 0u) << capture;
    tw_test::TempRoot replayRoot;
    std::ofstream(replayRoot.path("/rec.txt")) << capture;
    Simulator player(replayRoot, {"--answer", "good", "--replay", replayRoot.path("/rec.txt")});
    ASSERT_TRUE(player.ready());
    // The simulator plays a replay once the query is answered: --query opens the gate.
    auto replayed = start_dump(replayRoot, "replayed", {"--query", player.link()});
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(replayed->out(), "other RORG F6") == 1; }, 20000))
        << replayed->out() << replayed->err();
    EXPECT_EQ(interrupt(*replayed), 0);
    std::vector<std::string> lines = packet_lines(replayed->out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "type 2 response, 33+0 bytes");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, kExpectedLines);
    EXPECT_EQ(player.queries(), 1);

    auto fromFile = start_dump(replayRoot, "file", {replayRoot.path("/rec.txt")});
    EXPECT_EQ(fromFile->wait_exit(10000), 0);
    EXPECT_EQ(packet_lines(fromFile->out()), kExpectedLines) << fromFile->out();
    // A capture keeps its times: the lamp telegrams lie about 400 ms apart.
    std::vector<double> times;
    std::istringstream in(fromFile->out());
    std::string line;
    while (std::getline(in, line))
        if (line.find("ERP2 0412A001") != std::string::npos)
            times.push_back(std::stod(line.substr(1, line.find(' ') - 1)));
    ASSERT_EQ(times.size(), 3u);
    EXPECT_LT(times[0], times[1]);
    EXPECT_LT(times[1], times[2]);
}

TEST(Esp3dumpLive, JsonEveryAndFilter)
{
    tw_test::TempRoot root;
    Simulator sim(root, {"--answer", "none"},
                  "repeat 40\nerp2 07 0412A001 180000000000000000000000000000000000000000000000000000 58\n"
                  "erp1 F6 30 019A0BC4 30 74\nsleep 250\nend\n");
    ASSERT_TRUE(sim.ready());
    auto dump = start_dump(root, "json", {"--json", "--id", "0412a001", "--every", "1", sim.link()});
    // Two reports of the statistics come while telegrams keep arriving.
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(dump->out(), "\"record\":\"stats\"") >= 2; }, 20000))
        << dump->out() << dump->err();
    EXPECT_EQ(interrupt(*dump), 0);
    const std::string out = dump->out();
    int packets = 0;
    std::istringstream in(out);
    std::string line, last;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        if (line.find("\"record\":\"packet\"") != std::string::npos) {
            ++packets;
            // Only the sender asked for.
            EXPECT_NE(line.find("\"id\":\"0412A001\",\"dbm\":-58,"), std::string::npos) << line;
        }
        if (line.find("\"record\":\"stats\"") != std::string::npos) {
            EXPECT_EQ(line.find("019A0BC4"), std::string::npos) << line;
        }
        last = line;
    }
    EXPECT_GE(packets, 2);
    EXPECT_NE(last.find("\"record\":\"end\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"shown\":" + std::to_string(packets) + ","), std::string::npos) << last;
    EXPECT_NE(last.find("\"exit\":0}"), std::string::npos) << last;
}

TEST(Esp3dumpLive, VersionQueryUnanswered)
{
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        std::string said;  // the line saying that no answer came
        std::string end;   // part of the end line
    };
    // clang-format off
    const Row rows[] = {
        {"text", {"--query"}, "no answer to the version query within 5 s\n", "end: 0 packets"},
        {"JSON", {"--query", "--json"}, "{\"record\":\"query\",\"answered\":false}\n", "\"exit\":6}"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        Simulator sim(root, {"--answer", "none"});
        ASSERT_TRUE(sim.ready());
        std::vector<std::string> args = row.args;
        args.push_back(sim.link());
        auto dump = start_dump(root, "query", args);
        ASSERT_TRUE(tw_test::wait_until([&] { return count_of(dump->out(), row.said) == 1; }, 20000)) << dump->out();
        EXPECT_EQ(interrupt(*dump), 6);
        EXPECT_NE(dump->out().find(row.end), std::string::npos) << dump->out();
        EXPECT_EQ(sim.queries(), 1);
    }
}

TEST(Esp3dumpLive, RefusedVersionAnswer)
{
    tw_test::TempRoot root;
    Simulator sim(root, {"--answer", "badrc"});
    ASSERT_TRUE(sim.ready());
    auto dump = start_dump(root, "query", {"--query", sim.link()});
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(dump->out(), "version answer refused") == 1; }, 20000))
        << dump->out();
    EXPECT_EQ(interrupt(*dump), 6);
    EXPECT_NE(dump->out().find("type 2 response, 33+0 bytes, version answer refused: illegal Return Code:02\n"),
              std::string::npos);
}

TEST(Esp3dumpLive, HangUpEndsWithItsCode)
{
    tw_test::TempRoot root;
    Simulator sim(root, {"--answer", "none"}, "sleep 800\nerp1 F6 30 019A0BC4 30 74\nsleep 300\nhangup 20000\n");
    ASSERT_TRUE(sim.ready());
    auto dump = start_dump(root, "hangup", {sim.link()});
    EXPECT_EQ(dump->wait_exit(20000), 7) << dump->out() << dump->err();
    EXPECT_NE(dump->out().find("end: 1 packet (1 crc ok"), std::string::npos) << dump->out();
    EXPECT_NE(dump->err().find("esp3dump: " + sim.link()), std::string::npos) << dump->err();
}

TEST(Esp3dumpLive, BusyPortsAreRefused)
{
    // A port held by the running daemon, one locked with flock, and one in
    // exclusive mode are each refused with their reason, before anything is
    // changed on the port.
    tw_test::TempRoot root;
    Simulator sim(root, {"--answer", "good"});
    ASSERT_TRUE(sim.ready());
#ifndef TW_UNDER_EMULATOR  // there the daemon's process name is the emulator's
    {
        tw_test::RegbankServer regbank;
        tw_test::SystemLog log;  // the daemon's log lines, never the console
        ASSERT_TRUE(log.ok()) << log.why();
        Child daemon("Tidewarden", {"-x", tw_test::program("regbank"), "-i", sim.link()}, root.path("/daemon.out"),
                     root.path("/daemon.err"));
        ASSERT_TRUE(tw_test::wait_until([&] { return sim.queries() >= 1; }, 20000));
        auto dump = start_dump(root, "busy", {sim.link()});
        EXPECT_EQ(dump->wait_exit(10000), 3);
        EXPECT_NE(dump->err().find("is in use by Tidewarden (pid " + std::to_string(daemon.pid()) +
                                   "): stop the daemon first"),
                  std::string::npos)
            << dump->err();
        EXPECT_EQ(dump->out(), "");
    }
#endif
    {
        int fd = open(sim.link().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        auto dump = start_dump(root, "locked", {sim.link()});
        EXPECT_EQ(dump->wait_exit(10000), 3);
        EXPECT_EQ(dump->err(), "esp3dump: " + sim.link() + " is busy: another program holds a lock on it\n");
        close(fd);
    }
#ifndef TW_UNDER_EMULATOR  // the emulator does not pass TIOCGEXCL on to the kernel
    {
        link_test::Pty pty;
        ASSERT_GE(pty.master, 0);
        int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
        auto dump = start_dump(root, "exclusive", {pty.slave});
        EXPECT_EQ(dump->wait_exit(10000), 3);
        EXPECT_EQ(dump->err(),
                  "esp3dump: " + pty.slave + " is busy: another program holds it in exclusive mode (TIOCEXCL)\n");
        ioctl(fd, TIOCNXCL);
        close(fd);
    }
#endif
}

TEST(Esp3dumpLive, BadInputMessagesAndExitCodes)
{
    tw_test::TempRoot root;
    mkdir(root.path("/dir").c_str(), 0755);
    root.write("/stream.bin", "");
    root.write("/text.txt", "55 00\n0x\n");
    root.write("/bad.capture", "+10 5500\n5500\n");
    const std::string usageLine = "usage: esp3dump [options] INPUT\n";
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        int code;
        std::string err;  // the first line of standard error
        bool usage;       // the usage text follows on standard error
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"-h prints the usage on standard output", {"-h"}, 0, "", false},
        {"an unknown option", {"--bogus", "x"}, 1, "esp3dump: unknown option --bogus\n", true},
        {"a missing value", {"x", "--thresh"}, 1, "esp3dump: option --thresh needs a value\n", true},
        {"no input", {}, 1, "esp3dump: no input given\n", true},
        {"a path that does not exist", {"/nonexistent/ttyUSB7"}, 2,
         "esp3dump: cannot open /nonexistent/ttyUSB7: No such file or directory\n", false},
        {"a directory", {root.path("/dir")}, 2, "esp3dump: " + root.path("/dir") + " is neither a serial device nor a file\n",
         false},
        {"a device that is no terminal", {"/dev/null"}, 4,
         "esp3dump: /dev/null is not a terminal, so not a serial device\n", false},
        {"--query on a file", {"--query", root.path("/stream.bin")}, 1,
         "esp3dump: --query needs a serial device as input; " + root.path("/stream.bin") + " is none\n", false},
        {"a record file that cannot be made", {"--record", "/nonexistent/dir/rec.txt", root.path("/stream.bin")}, 5,
         "esp3dump: cannot write /nonexistent/dir/rec.txt: No such file or directory\n", false},
        {"a record file on a full device", {"--record", "/dev/full", root.path("/stream.bin")}, 5,
         "esp3dump: cannot write /dev/full: No space left on device\n", false},
        {"hex text that is none", {"--format", "hex", root.path("/text.txt")}, 2,
         "esp3dump: " + root.path("/text.txt") + " is not hex text: line 2: not a hex digit: x\n", false},
        {"a capture line without its pause", {root.path("/bad.capture")}, 2,
         "esp3dump: " + root.path("/bad.capture") + " is not a capture: line 2: replay lines are +MS HEX...\n", false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        Child dump("esp3dump", row.args, root.path("/out"), root.path("/err"));
        EXPECT_EQ(dump.wait_exit(10000), row.code);
        const std::string err = dump.err();
        EXPECT_EQ(err.substr(0, row.err.size()), row.err);
        EXPECT_EQ(err.find(usageLine) != std::string::npos, row.usage) << err;
        if (row.code == 0) {
            EXPECT_EQ(dump.out().rfind(usageLine, 0), 0u);
        }
    }
}

TEST(Esp3dumpLive, ThresholdsOfASlotAreReadAnewForEveryTelegram)
{
    // The installer changes the slot's thresholds while watching: the next
    // telegram is decoded with the new ones, as the daemon would.
    tw_test::TempRoot root;
    root.write("/tmp/addin/file/03/SamplingThresh.txt", "8\n");
    Simulator sim(root, {"--answer", "none"},
                  "sleep 800\nerp2 07 0412A001 207777777777777777777777777000000000000000000000000000 58\n"
                  "sleep 300\nprint ONE\nsleep 2500\n"
                  "erp2 07 0412A001 207777777777777777777777777000000000000000000000000000 58\n");
    ASSERT_TRUE(sim.ready());
    auto dump = start_dump(root, "slot", {"--slot", "2", "--root", root.dir(), sim.link()});
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(sim.out(), "ONE\n") == 1; }, 20000));
    root.write("/tmp/addin/file/03/SamplingThresh.txt", "7\n");
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(dump->out(), "ERP2 0412A001") == 2; }, 20000)) << dump->out();
    EXPECT_EQ(interrupt(*dump), 0);
    const std::string out = dump->out();
    const std::string file = root.path("/tmp/addin/file/03/SamplingThresh.txt");
    EXPECT_NE(out.find("# thresholds 8,0,0,0,0 from " + file + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("# thresholds 7,0,0,0,0 from " + file + "\n"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "1st 0x0000000  lamps off -- -- -- --"), 1) << out;
    EXPECT_EQ(count_of(out, "1st 0x1ffffff  lamps on -- -- -- --"), 1) << out;
}

TEST(Esp3dumpLive, TextFromAPipeIsShownAsItComesWithBoundedMemory)
{
    // Hex or capture text from a pipe that stays open: each packet is shown
    // when its line has come, and an endless line is a damaged line (exit 2)
    // as soon as it passes the line limit, while it still goes on, and costs
    // no more memory than that limit.
    const std::string packet = "55000707017AF6E0058DF4352001FFFFFFFF5B008C";
    const std::string shown = "type 1 ERP1 058DF435 -91 dBm";
    struct Row {
        const char* legend;
        std::string first;   // the first line, a packet
        std::string filler;  // what the endless line repeats
        std::string err;
    };
    // clang-format off
    const Row rows[] = {
        {"hex text", packet + "\n", "55",
         "esp3dump: - is not hex text: line 2: longer than 1048576 bytes\n"},
        {"a capture", "+0 " + packet + "\n", "+0 55",
         "esp3dump: - is not a capture: line 2: longer than 1048576 bytes\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // The child's standard input is the pipe; the test keeps its own.
        const int saved = dup(0);
        ASSERT_EQ(dup2(fds[0], 0), 0);
        auto dump = start_dump(root, "pipe", {"-"});
        ASSERT_EQ(dup2(saved, 0), 0);
        close(saved);
        close(fds[0]);
        const auto send = [&](const std::string& text) {
            return write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        };
        ASSERT_TRUE(send(row.first));
        EXPECT_TRUE(tw_test::wait_until([&] { return dump->out().find(shown) != std::string::npos; }, 5000))
            << dump->out() << dump->err();
        // The peak before the endless line: the program's own, or under the
        // emulator the emulator's too, which the growth leaves out.
        const long before = peak_kib(dump->pid());
        ASSERT_GT(before, 0);

        std::string chunk;
        while (chunk.size() < (1u << 16))
            chunk += row.filler;
        // Up to 16 MiB in one line, the pipe held open and no line end sent:
        // the writes end when the program has left (EPIPE).
        struct sigaction ignore = {};
        struct sigaction savedPipe = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &savedPipe);
        long peak = 0;
        for (int i = 0; i < 256 && send(chunk); ++i)
            peak = std::max(peak, peak_kib(dump->pid()));
        const int status = dump->wait_exit(10000);
        close(fds[1]);
        sigaction(SIGPIPE, &savedPipe, nullptr);
        EXPECT_EQ(status, 2) << "while the line goes on";
        // One line of at most 1 MiB is held, never the 16 MiB sent (a
        // sanitizer's shadow memory multiplies what is held).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        constexpr long kMostKib = 40 * 1024L;
#else
        constexpr long kMostKib = 8 * 1024L;
#endif
        EXPECT_LT(peak - before, kMostKib) << "kB more than before the line";
        EXPECT_EQ(dump->err(), row.err);
    }
}
