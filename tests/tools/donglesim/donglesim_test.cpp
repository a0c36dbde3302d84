// End-to-end tests of donglesim: the built program on its pty, driven as the daemon drives it.
#include "tools/donglesim/donglesim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using tw_test::hex_bytes;

constexpr int kWaitMs = 5000;  // generous: the tests also run under an emulator

// Milliseconds until end, never below 0: poll takes a negative time-out as "wait for ever", so a
// deadline just passed must not come out as -5.
int ms_left(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The simulator as a child process, its standard output read line by line.
class Sim {
public:
    // Starts donglesim with its standard output on a pipe. If the pipe cannot be made, pid_ and
    // out_ keep their -1 and the destructor has nothing to do.
    explicit Sim(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The write end becomes standard output first. Both original descriptors are then
            // surplus in the child and are closed before the program starts.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string prog = tw_test::program("donglesim");
            // argv points into the strings of args, which stay alive up to execv because the child
            // has its own copy of the parent's memory.
            std::vector<char*> argv{const_cast<char*>("donglesim")};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stdio buffers
            // inherited from the test program, which would otherwise run or be flushed a second
            // time.
            _exit(127);
        }
        // The parent must give up its copy of the write end, or read would never report end of
        // file after the simulator has gone.
        close(fds[1]);
        out_ = fds[0];
    }
    ~Sim()
    {
        // After a successful wait_exit pid_ is -1. The check matters, since kill with -1 would
        // signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // A copy would own the same process and descriptor, and both destructors would stop and close
    // them.
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // The next line of output (without its line feed); "" after the time-out.
    std::string line(int timeoutMs = kWaitMs)
    {
        // The deadline is fixed once, so output that trickles in without a line feed cannot
        // stretch the wait.
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // One read may bring several lines. With "query\nanswered\n" in the buffer this call
            // returns "query" and the next one returns "answered" without polling, even if its
            // time-out is 0.
            std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, ms_left(end)) <= 0)
                return "";
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            // End of file gives "" just like the time-out. An unfinished last line stays in
            // buffer_ and is not returned.
            if (n <= 0)
                return "";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Skips lines until one starts with prefix; that line, or "" after the time-out.
    std::string line_starting(const std::string& prefix, int timeoutMs = kWaitMs)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::string l = line(ms_left(end));
            // An empty string may also be a blank line that the simulator printed, so the search
            // ends only once the time is used up as well.
            if (l.empty() && ms_left(end) == 0)
                return "";
            if (l.rfind(prefix, 0) == 0)
                return l;
        }
    }
    // The exit status, waiting up to timeoutMs; -1 when still running.
    int wait_exit(int timeoutMs = kWaitMs)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child is still running, so the loop looks again
        // every 10 ms until the deadline.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (ms_left(end) == 0)
                return -1;
            usleep(10000);
        }
        // The process is reaped and its number may be given to another one, so the destructor must
        // not signal it any more.
        pid_ = -1;
        // A child that was ended by a signal has no exit status and gives -1 too.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The daemon's end of the line.
class Port {
public:
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK makes a
    // read without data fail with EAGAIN instead of hanging. A failed open leaves fd_ negative, so
    // callers check ok() first.
    explicit Port(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Port()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Writes byte by byte, as the daemon writes the query.
    void write_bytes(const std::vector<uint8_t>& bytes)
    {
        // ASSERT_EQ needs a function returning void. On a failed write it records the failure and
        // leaves write_bytes, but the calling test goes on.
        for (uint8_t b : bytes)
            ASSERT_EQ(write(fd_, &b, 1), 1);
    }
    void query() { write_bytes(std::vector<uint8_t>(donglesim::kVersionQuery, donglesim::kVersionQuery + 8)); }

    // Reads until count bytes came or the time-out passed.
    std::vector<uint8_t> read_bytes(std::size_t count, int timeoutMs = kWaitMs)
    {
        // Returns what came, which may be fewer than count bytes. The tests therefore compare the
        // size or the whole content.
        std::vector<uint8_t> got;
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms_left(end)) <= 0)
                break;
            uint8_t buf[1024];
            // Never takes more than is still missing, so bytes after count wait in the pty for the
            // next call.
            ssize_t n = read(fd_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

private:
    int fd_;
};

bool is_link(const std::string& path)
{
    // lstat looks at the link itself, so a link whose target has gone still counts as a link.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string& path)
{
    // readlink writes no terminating NUL, so the string is made from the returned length. A
    // missing path or one that is no link gives "".
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Runs a fresh simulator per answer mode and checks the reported device, the link and the bytes
// that come back for two queries in a row.
TEST(DonglesimRun, AnswersEachQueryPerMode)
{
    struct Row {
        const char* legend;
        const char* mode;
        const char* answer;
        // clang-format off
    } rows[] = {
        {"good", "good", "55002100022600020B010002060300019A0BC44502000054455354415050000000000000000000C5"},
        {"return code 2", "badrc", "55002100022602020B010002060300019A0BC44502000054455354415050000000000000000000FD"},
        {"5 data bytes", "badlen", "5500050002CE00020B0100D5"},
        {"wrong data CRC", "badcrc", "55002100022600020B010002060300019A0BC445020000544553544150500000000000000000003A"},
        {"no answer", "none", ""},
    };
    // clang-format on
    tw_test::TempRoot root;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // The mode is part of the name, so the rows do not share a link.
        std::string link = root.path("/dev-" + std::string(r.mode));
        Sim sim({"--answer", r.mode, "--link", link});
        std::string device = sim.line();
        // The link is looked at only after this line was read, which is the sign that the pty is
        // ready.
        ASSERT_EQ(device.rfind("device: /dev/pts/", 0), 0u) << device;
        // "device: " has 8 characters; the rest is the pty's path, to which the link must point.
        EXPECT_EQ(link_target(link), device.substr(8));
        Port port(link);
        ASSERT_TRUE(port.ok());
        // garbage and a lone sync byte before the query do not hide it
        port.write_bytes(hex_bytes("00 55 55"));
        port.query();
        EXPECT_EQ(sim.line(), "query");
        std::vector<uint8_t> expected = hex_bytes(r.answer);
        if (expected.empty()) {
            // Silence can only be shown by waiting, so this row spends 300 ms to see that not one
            // byte comes.
            EXPECT_TRUE(port.read_bytes(1, 300).empty());
        } else {
            EXPECT_EQ(port.read_bytes(expected.size()), expected);
        }
        // a second query is answered again
        port.query();
        EXPECT_EQ(sim.line(), "query");
        // Asks for one byte more than is due. In good mode that is 41 bytes where 40 must come, so
        // a surplus byte within 200 ms would show. In mode none it asks for 1 and expects nothing.
        EXPECT_EQ(port.read_bytes(expected.size() + 1, 200), expected);
    }
}

TEST(DonglesimRun, ScriptWritesSplitPacketErp1Erp2InOrder)
{
    tw_test::TempRoot root;
    // The split line has 19 bytes, so a chunk size of 4 gives chunks of 4, 4, 4, 4 and 3. The last
    // wait-query gets no query, and the script must carry on after its 100 ms.
    root.write("/s.txt",
               "# after the answer, one of each kind\n"
               "wait-query\n"
               "print answered\n"
               "split 4 55 00 0A 02 0A 9B 2F 07 01 02 AB CD 10 20 30 40 01 4B E1\n"
               "packet 5 03 -\n"
               "erp1 B2 0102030405060708090A0B0C0D0E 0102ABCD 00 75\n"
               "erp2 07 0102ABCD 10203040 75\n"
               "send 55 00\n"
               "answer badrc\n"
               "print done\n"
               "wait-query 100\n"
               "print no query needed\n");
    std::string link = root.path("/dev");
    Sim sim({"--link", link, "--script", root.path("/s.txt"), "--exit-after-script"});
    ASSERT_NE(sim.line(), "");
    Port port(link);
    ASSERT_TRUE(port.ok());
    // Taken before the query that lets the script go on, so the measured time includes every pause
    // of the split.
    auto start = Clock::now();
    port.query();
    EXPECT_EQ(sim.line(), "query");
    EXPECT_EQ(sim.line(), "answered");
    // Bytes in script order: the version answer, the split, packet, erp1, erp2 and the bare send.
    // The erp2 line builds the same telegram as the split. "answer badrc" adds nothing, since no
    // query follows it.
    const std::vector<uint8_t> expected =
        concat({donglesim::version_answer(donglesim::AnswerMode::Good),
                hex_bytes("55000A020A9B2F070102ABCD10203040014BE1"), hex_bytes("5500010005700309"),
                hex_bytes("550014070165B20102030405060708090A0B0C0D0E0102ABCD0001FFFFFFFF4B0092"),
                hex_bytes("55000A020A9B2F070102ABCD10203040014BE1"), hex_bytes("5500")});
    EXPECT_EQ(port.read_bytes(expected.size()), expected);
    // five chunks of the split, 20 ms apart, cannot arrive in less than 80 ms
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
    EXPECT_EQ(sim.line(), "done");
    EXPECT_EQ(sim.line(), "no query needed");
    // the script is over: the simulator leaves and takes its link along
    EXPECT_EQ(sim.wait_exit(), 0);
    // Checked after the exit, because the simulator takes the link away on its way out.
    EXPECT_FALSE(is_link(link));
}

TEST(DonglesimRun, HangupDropsTheLineAndComesBackOnANewPty)
{
    tw_test::TempRoot root;
    // Kept in one string, because the script sends it and the end of the test parses it again to
    // get the expected bytes.
    const std::string telegram = "erp1 B2 01020304 0102ABCD 00 75";
    root.write("/s.txt",
               "wait-query\n"
               "print before\n"
               "hangup 1500\n"
               "print after\n"
               "wait-query\n" +
                   telegram + "\n");
    std::string link = root.path("/dev");
    Sim sim({"--link", link, "--script", root.path("/s.txt")});
    std::string first = sim.line();
    ASSERT_EQ(first.rfind("device: ", 0), 0u);
    Port old(link);
    ASSERT_TRUE(old.ok());
    old.query();
    // Takes the whole 40-byte answer off the line, so that the reads below meet the hangup and not
    // left-over data.
    EXPECT_EQ(old.read_bytes(40).size(), 40u);
    EXPECT_EQ(sim.line(), "query");
    EXPECT_EQ(sim.line(), "before");

    // The daemon's reads fail (end of file or an error) and the link is gone.
    bool readFails = tw_test::wait_until(
        [&] {
            pollfd p{old.fd(), POLLIN, 0};
            // poll reports a hangup even though only POLLIN is asked for, so a positive result can
            // mean data or the end of the line. The read tells them apart.
            if (poll(&p, 1, 0) <= 0)
                return false;
            uint8_t b;
            ssize_t n = read(old.fd(), &b, 1);
            // EAGAIN only means that no data is there yet on the non-blocking descriptor; any
            // other error counts as the dropped line.
            return n == 0 || (n < 0 && errno != EAGAIN);
        },
        kWaitMs);
    EXPECT_TRUE(readFails);
    // The 1000 ms are shorter than the script's hangup of 1500 ms.
    EXPECT_TRUE(tw_test::wait_until([&] { return !is_link(link); }, 1000));

    // Waits for the second device line, which announces the new pty. Opening the link earlier
    // could find it missing.
    std::string second = sim.line_starting("device: ");
    ASSERT_NE(second, "");
    EXPECT_EQ(link_target(link), second.substr(8));
    EXPECT_EQ(sim.line(), "after");
    Port fresh(link);
    ASSERT_TRUE(fresh.ok());
    // The script's second wait-query needs a query of its own; the one sent on the old pty was
    // used up by the first.
    fresh.query();
    EXPECT_EQ(sim.line(), "query");
    // The answer comes before the telegram, because the script sends the telegram only after its
    // wait-query has seen the query.
    const std::vector<uint8_t> expected = concat({donglesim::version_answer(donglesim::AnswerMode::Good),
                                                  donglesim::parse_script({telegram}).actions.at(0).bytes});
    EXPECT_EQ(fresh.read_bytes(expected.size()), expected);
}

TEST(DonglesimRun, ReplayStartsAfterTheAnswerOrAtOnceWithoutOne)
{
    tw_test::TempRoot root;
    // The telegram is cut in two in the middle, with 30 ms between the pieces. The capture below
    // is both pieces joined.
    root.write("/r.txt", "# captured\n+0 55000707017AF6E0058DF435\n+30 2001FFFFFFFF5B008C\n");
    const std::vector<uint8_t> capture = hex_bytes("55000707017AF6E0058DF4352001FFFFFFFF5B008C");
    {
        SCOPED_TRACE("answered first");
        std::string link = root.path("/dev1");
        Sim sim({"--link", link, "--replay", root.path("/r.txt"), "--exit-after-script"});
        ASSERT_NE(sim.line(), "");
        Port port(link);
        ASSERT_TRUE(port.ok());
        // nothing is played before the query
        EXPECT_TRUE(port.read_bytes(1, 200).empty());
        port.query();
        std::vector<uint8_t> expected = concat({donglesim::version_answer(donglesim::AnswerMode::Good), capture});
        EXPECT_EQ(port.read_bytes(expected.size()), expected);
        EXPECT_EQ(sim.wait_exit(), 0);
    }
    {
        SCOPED_TRACE("answer none");
        std::string link = root.path("/dev2");
        Sim sim({"--answer", "none", "--link", link, "--replay", root.path("/r.txt"), "--exit-after-script"});
        ASSERT_NE(sim.line(), "");
        Port port(link);
        ASSERT_TRUE(port.ok());
        // No query is sent in this block: with answer none the replay must not wait for one.
        EXPECT_EQ(port.read_bytes(capture.size()), capture);
        EXPECT_EQ(sim.wait_exit(), 0);
    }
}

TEST(DonglesimRun, FloodIsPacedByBaudAndRate)
{
    tw_test::TempRoot root;
    // two transmitters' telegrams, 34 bytes each
    root.write("/t.txt",
               "erp1 B2 0102030405060708090A0B0C0D0E 0102ABCD 00 75\n"
               "erp1 B2 0102030405060708090A0B0C0D0E 0102ABCE 00 76\n");
    // The expected bytes of one run of the template, made by the same parser that the simulator's
    // scripts go through.
    std::vector<uint8_t> block;
    for (const auto& a : donglesim::parse_script({"erp1 B2 0102030405060708090A0B0C0D0E 0102ABCD 00 75",
                                                  "erp1 B2 0102030405060708090A0B0C0D0E 0102ABCE 00 76"})
                             .actions)
        block.insert(block.end(), a.bytes.begin(), a.bytes.end());
    ASSERT_EQ(block.size(), 68u);

    // At 10 bits per byte 57600 baud carries 5760 bytes/s. 20 runs are 40 telegrams, and the 39 x
    // 34 = 1326 bytes before the last take 230 ms. At 50 telegrams/s, 5 runs are 10 telegrams with
    // 9 gaps of 20 ms, which is 180 ms. leastMs lies 5 ms below each.
    struct Row {
        const char* legend;
        std::vector<std::string> pacing;
        int count;    // runs of the template
        int leastMs;  // the pacing cannot deliver sooner
        // clang-format off
    } rows[] = {
        {"unpaced", {}, 200, 0},
        {"57600 baud: 5760 bytes/s, the 40th telegram starts after 39 x 34 bytes", {"--baud", "57600"}, 20, 225},
        {"50 telegrams/s: the 10th telegram starts after 180 ms", {"--rate", "50"}, 5, 175},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // The counts 200, 20 and 5 differ, so each row has its own link name.
        std::string link = root.path(std::string("/dev-") + std::to_string(r.count));
        std::vector<std::string> args{
            "--answer",           "none", "--link", link, "--flood", std::to_string(r.count), root.path("/t.txt"),
            "--exit-after-script"};
        args.insert(args.end(), r.pacing.begin(), r.pacing.end());
        auto start = Clock::now();  // before the simulator's first write
        Sim sim(args);
        ASSERT_NE(sim.line(), "");
        Port port(link);
        ASSERT_TRUE(port.ok());
        std::vector<uint8_t> got = port.read_bytes(block.size() * static_cast<std::size_t>(r.count), 10000);
        auto took = Clock::now() - start;
        // Must hold before the loop below, which reads 68 bytes at i * 68 without checking the
        // range.
        ASSERT_EQ(got.size(), block.size() * static_cast<std::size_t>(r.count));
        for (int i = 0; i < r.count; ++i)
            ASSERT_TRUE(std::equal(block.begin(), block.end(), got.begin() + i * 68)) << "run " << i;
        // Only a lower limit is checked, because a slow machine may take longer at any pacing.
        EXPECT_GE(took, std::chrono::milliseconds(r.leastMs));
        EXPECT_EQ(sim.wait_exit(), 0);
    }
}

TEST(DonglesimRun, TimesFileHasOneLinePerTelegramWhenItsLastByteWasWritten)
{
    tw_test::TempRoot root;
    root.write("/t.txt",
               "erp1 B2 0102030405060708090A0B0C0D0E 0102ABCD 00 75\n"
               "erp1 B2 0102030405060708090A0B0C0D0E 0102ABCE 00 76\n");
    std::string link = root.path("/dev-times");
    std::string times = root.path("/times.txt");
    // The monotonic clock is read before the start and after the exit, and every stamp must lie
    // between the two readings.
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    // 10 runs of the two-line template make the 20 telegrams whose stamps are counted below.
    Sim sim({"--answer", "good", "--link", link, "--flood", "10", root.path("/t.txt"), "--baud", "57600", "--times",
             times, "--exit-after-script"});
    ASSERT_NE(sim.line(), "");
    Port port(link);
    ASSERT_TRUE(port.ok());
    port.query();
    // The answer (39 bytes) is no telegram and gets no line; 20 telegrams follow.
    ASSERT_EQ(port.read_bytes(39 + 20 * 34, 10000).size(), 39u + 20 * 34);
    // The times file is read only after the simulator has exited, when nothing more can be added
    // to it.
    EXPECT_EQ(sim.wait_exit(), 0);
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);

    std::vector<double> stamps;
    std::istringstream lines(root.read("/times.txt"));
    // stod throws on a line that does not begin with a number, so such a line fails the test as
    // well.
    for (std::string line; std::getline(lines, line);)
        stamps.push_back(std::stod(line));
    ASSERT_EQ(stamps.size(), 20u);
    EXPECT_GE(stamps.front(), before.tv_sec + before.tv_nsec * 1e-9);
    EXPECT_LE(stamps.back(), after.tv_sec + after.tv_nsec * 1e-9);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        EXPECT_LE(stamps[i - 1], stamps[i]) << i;
    // Paced at 57600 baud: 19 telegrams of 34 bytes lie between first and last.
    EXPECT_GE(stamps.back() - stamps.front(), 19 * 34 * 10 / 57600.0 - 0.01);
}

TEST(DonglesimRun, BadScriptIsRefusedWithItsLine)
{
    tw_test::TempRoot root;
    root.write("/s.txt", "send 55\nsplit 0 55\n");
    int status = 0;
    std::string err =
        tw_test::run(tw_test::program("donglesim") + " --script " + root.path("/s.txt") + " 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find("line 2: split"), std::string::npos) << err;
    // A bad option value must end with the same status 2 as a bad script.
    tw_test::run(tw_test::program("donglesim") + " --rate x 2>&1", &status);
    EXPECT_EQ(status, 2);
}

}  // namespace
