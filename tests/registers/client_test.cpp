// The batch operations against our regbank server and against broken tools.
#include "registers/registers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"
#include "support/test_support.h"

namespace {

// Captures what this process writes to standard error (fd 2) meanwhile.
class CaptureStderr {
public:
    CaptureStderr()
    {
        char tmpl[] = "/tmp/twerr.XXXXXX";
        int fd = mkstemp(tmpl);
        file_ = tmpl;
        // Flush first, so that text buffered before the capture still goes to the real standard
        // error and not into the file.
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    // Restores standard error even when the test never called take(). The file is unlinked only
    // afterwards, because take() opens it by its path.
    ~CaptureStderr()
    {
        take();
        unlink(file_.c_str());
    }
    // Ends the capture and returns what was written. A second call, such as the one from the
    // destructor, finds saved_ at -1 and returns an empty string without touching descriptor 2
    // again.
    std::string take()
    {
        if (saved_ < 0)
            return {};
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    int saved_ = -1;
    std::string file_;
};

// Splits at line breaks. A final line break adds no empty element and empty text gives an empty
// vector, so "a\nb\n" gives two lines and the size equals the number of messages.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        out.push_back(line);
    return out;
}

// A broken tool on the regbank socket: one that accepts and never answers,
// or one that reads the request and closes without a byte.
class BrokenTool {
public:
    enum Mode { kSilent, kCloses };
    explicit BrokenTool(Mode mode) : mode_(mode)
    {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        copy_text(addr.sun_path, sizeof addr.sun_path, root_path(fixed::kRegbankSocket).c_str());
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listen_, 16), 0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        // Started last, because run() uses the listening socket and the stop pipe at once.
        thread_ = std::thread([this] { run(); });
    }
    // The byte in the pipe wakes run() out of its endless poll. The join must come before the
    // closes: until then the thread may still poll these descriptors or append to held_, which has
    // no lock of its own.
    ~BrokenTool()
    {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : held_)
            close(fd);
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
        // Closing a Unix socket leaves its path behind, and a later bind to the same path would
        // fail.
        unlink(root_path(fixed::kRegbankSocket).c_str());
    }
    int accepted() const { return accepted_; }

private:
    void run()
    {
        for (;;) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // Waits without a time-out, so only a new connection or the stop byte wakes it. The
            // stop pipe is looked at first, which ends the loop even when a connection is pending
            // too.
            poll(fds, 2, -1);
            if (fds[1].revents != 0)
                return;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++accepted_;
            if (mode_ == kCloses) {
                // Take the request, then close without answering.
                pollfd in{fd, POLLIN, 0};
                char buf[256];
                // Reading before the close matters: on Linux, closing a Unix socket with unread
                // data gives the peer a connection reset instead of a plain end of file. The wait
                // is limited to one second, so a client that sends nothing can't block the thread
                // for good.
                if (poll(&in, 1, 1000) > 0)
                    (void)!recv(fd, buf, sizeof buf, 0);
                close(fd);
            } else
                held_.push_back(fd);
        }
    }
    Mode mode_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    // Atomic because the test thread reads the count while run() is still raising it.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Gives each test a fresh temporary root and a started client. The root is a member, so it exists
// before SetUp() and outlives TearDown(), while servers and tools local to a test body are gone
// before regbank_term() runs.
class RegbankClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedPath_ = regbankPath;
        copy_text(regbankPath, sizeof regbankPath, "/opt/bin/regbank");
        regbank_init();
    }
    void TearDown() override
    {
        regbank_term();
        // Some tests shorten the time-out, and it outlives the fixture, so it is set back for the
        // tests that follow.
        regbank_set_timeout(3000);
        copy_text(regbankPath, sizeof regbankPath, savedPath_.c_str());
    }
    std::string journal() const { return root_.read("/tmp/journal.txt"); }
    std::string journalPath() const { return root_.path("/tmp/journal.txt"); }

    tw_test::TempRoot root_;
    std::string savedPath_;
};

TEST_F(RegbankClient, NumbersGoOutAsSignedDecimalAndReadBack)
{
    tw_test::RegbankServer server(journalPath());
    // The bit patterns 0xFFFFFFFF and 0x80000000 are -1 and -2147483648 as 32-bit integers, which
    // the journal must show with their sign.
    const int32_t values[3] = {1, static_cast<int32_t>(0xFFFFFFFFu), static_cast<int32_t>(0x80000000u)};
    const uint16_t regs[3] = {300, 301, 311};
    regbank_write_numbers(values, regs, 3);
    EXPECT_EQ(journal(), "-w 1 -t 300\n-w -1 -t 301\n-w -2147483648 -t 311\n");

    // Seeded with 99, a value that was never written, so an element the read skips would show up.
    int32_t back[3] = {99, 99, 99};
    regbank_read_numbers(back, regs, 3);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], -1);
    EXPECT_EQ(back[2], INT32_MIN);
    EXPECT_EQ(server.number(301), -1);
}

TEST_F(RegbankClient, CountZeroSendsNothing)
{
    tw_test::RegbankServer server(journalPath());
    const int32_t value = 5;
    const uint16_t reg = 300;
    const char* text = "x";
    regbank_write_numbers(&value, &reg, 0);
    regbank_write_strings(&text, &reg, 0);
    EXPECT_EQ(journal(), "");
    // With the server gone, a read that tried to connect would print a failure. Empty output on
    // both streams therefore shows that no attempt was made.
    server.stop();

    tw_test::CaptureStdout out;
    CaptureStderr err;
    int32_t read = 99;
    regbank_read_numbers(&read, &reg, 0);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(read, 99);
}

TEST_F(RegbankClient, StoppedServerEveryElementFailsAndTheBatchGoesOn)
{
    const int32_t values[3] = {1, 2, 3};
    const uint16_t regs[3] = {300, 301, 302};
    const char* name = "Before";
    {
        // What the table holds before the tool stops.
        tw_test::RegbankServer server(journalPath());
        const int32_t held[3] = {7, 8, 9};
        regbank_write_numbers(held, regs, 3);
        // Register 300 now holds the number 7 and the text "Before" side by side: numbers (-t) and
        // texts (-s) are separate tables under the same register numbers.
        regbank_write_strings(&name, &regs[0], 1);
    }
    tw_test::CaptureStdout out;
    CaptureStderr err;
    regbank_write_numbers(values, regs, 3);
    int32_t read[2] = {99, 99};
    regbank_read_numbers(read, regs, 2);
    std::string printed = out.take();
    std::string failures = err.take();

    // Three writes and two reads, each with its own line: a failed element doesn't end its batch.
    EXPECT_EQ(printed, "Not connect\nNot connect\nNot connect\nNot connect\nNot connect\n");
    // The stopped server leaves no socket path, so connecting fails with ENOENT.
    std::string why = std::strerror(ENOENT);
    std::vector<std::string> expected = {
        "/opt/bin/regbank -w 1 -t 300: " + why, "/opt/bin/regbank -w 2 -t 301: " + why,
        "/opt/bin/regbank -w 3 -t 302: " + why, "/opt/bin/regbank -r -t 300: " + why,
        "/opt/bin/regbank -r -t 301: " + why,
    };
    EXPECT_EQ(lines(failures), expected);
    EXPECT_EQ(read[0], 99);
    EXPECT_EQ(read[1], 99);

    // The shadow that the publishing reads shows what the table holds, not
    // what failed to reach it.
    {
        // Keeps the messages of this expected failure out of the test output. The outer captures
        // have already been taken, so the two pairs don't overlap.
        tw_test::CaptureStdout quiet;
        CaptureStderr quietErr;
        const char* lost = "Lost";
        regbank_write_strings(&lost, &regs[0], 1);
    }
    const SlotRegisterValues shown = slot_register_values(0);
    EXPECT_EQ(shown.numbers[0], 7);
    EXPECT_EQ(shown.numbers[1], 8);
    EXPECT_EQ(shown.numbers[2], 9);
    EXPECT_EQ(shown.facility, "Before");
}

TEST_F(RegbankClient, SilentToolCostsOneTimeOutPerElement)
{
    // Three exchanges at 200 ms each keep the test well under a second.
    regbank_set_timeout(200);
    BrokenTool tool(BrokenTool::kSilent);
    const int32_t values[2] = {1, 2};
    const uint16_t regs[2] = {300, 301};
    tw_test::CaptureStdout out;
    CaptureStderr err;
    regbank_write_numbers(values, regs, 2);
    int32_t read = 99;
    regbank_read_numbers(&read, regs, 1);
    // Reaching this line at all is the point: the batch returned.
    std::string printed = out.take();
    std::string failures = err.take();

    EXPECT_EQ(printed, "");  // connected, so no "Not connect"
    std::string why = std::strerror(ETIMEDOUT);
    std::vector<std::string> expected = {
        "/opt/bin/regbank -w 1 -t 300: " + why,
        "/opt/bin/regbank -w 2 -t 301: " + why,
        "/opt/bin/regbank -r -t 300: " + why,
    };
    EXPECT_EQ(lines(failures), expected);
    EXPECT_EQ(read, 99);
    // Two writes and one read make three connections, one for each element.
    EXPECT_EQ(tool.accepted(), 3);
}

TEST_F(RegbankClient, ClosedWithoutAByteNeverReusesAnEarlierAnswer)
{
    {
        tw_test::RegbankServer server;
        write_slot_number(2, kColCondition, 123);
        EXPECT_EQ(read_slot_number(2, kColCondition, 99), 123);  // the shared answer now holds "[123]"
    }
    BrokenTool tool(BrokenTool::kCloses);
    CaptureStderr err;
    // The 99 is the caller's fallback. Getting 123 here would mean the old answer was parsed again
    // after an exchange that brought no bytes.
    EXPECT_EQ(read_slot_number(2, kColCondition, 99), 99);
    // Two fields of 12 bytes in one array, the second starting at offset 12. A failed read must
    // leave both as they were.
    char names[2 * 12];
    std::strcpy(names, "keep");
    std::strcpy(names + 12, "keep too");
    uint16_t regs[2] = {300, 301};
    regbank_read_strings(names, regs, 2, 12);
    EXPECT_STREQ(names, "keep");
    EXPECT_STREQ(names + 12, "keep too");
    std::string why = std::strerror(ENODATA);
    std::vector<std::string> expected = {
        "/opt/bin/regbank -r -t 322: " + why,
        "/opt/bin/regbank -r -s 300: " + why,
        "/opt/bin/regbank -r -s 301: " + why,
    };
    EXPECT_EQ(lines(err.take()), expected);
}

TEST_F(RegbankClient, FacilityNameHoldingAnOptionLandsInItsOwnRegister)
{
    tw_test::RegbankServer server(journalPath());
    write_slot_string(7, kColFacility, "Hall -s 300");
    // Slot 7 has its facility name in register 349. The "-s 300" inside the text must stay text,
    // so register 300 stays empty.
    EXPECT_EQ(server.text(349), "Hall -s 300");
    EXPECT_EQ(server.text(300), "");
    EXPECT_EQ(journal(), "-w Hall -s 300 -s 349\n");

    // A number option inside a text does not reach a number register either.
    write_slot_string(0, kColCondName, "run -t 302");
    EXPECT_EQ(server.text(RegisterMap[0][kColCondName]), "run -t 302");
    EXPECT_EQ(server.number(302), 0);
}

TEST_F(RegbankClient, TextsWithLineBreaksAndFullMailBodiesGoWhole)
{
    tw_test::RegbankServer server(journalPath());
    std::string body(kRegbankTextMax, 'b');
    body[100] = '\n';
    const char* texts[2] = {"Alarm\nLine 2", body.c_str()};
    // Passes a pointer into the register map, so the batch takes the mail title's register and the
    // one in the next column, which is the body's.
    regbank_write_strings(texts, &RegisterMap[4][kColMailTitle1], 2);

    char fields[2 * 64];
    std::memset(fields, 0, sizeof fields);
    regbank_read_strings(fields, &RegisterMap[4][kColMailTitle1], 2, 64);
    EXPECT_STREQ(fields, "Alarm\nLine 2");
    // A 64-byte field holds 63 characters and the terminator. The line break at index 100 lies
    // beyond that cut, so only the server's own copy below proves that it arrived.
    EXPECT_EQ(std::string(fields + 64), body.substr(0, 63));
    EXPECT_EQ(server.text(RegisterMap[4][kColMailBody1]), body);
    // The journal writes a line break as a backslash and an n, which keeps each request on one
    // line.
    EXPECT_EQ(lines(journal()).front(), "-w Alarm\\nLine 2 -s 329");
}

TEST_F(RegbankClient, OverlongTextIsRefusedAndTheBatchGoesOn)
{
    tw_test::RegbankServer server(journalPath());
    // The text alone is as long as the whole request may be, which leaves no room for the options
    // around it.
    std::string tooLong(kRegbankRequestSize, 'x');
    const char* texts[2] = {tooLong.c_str(), "short"};
    const uint16_t regs[2] = {300, 301};
    CaptureStderr err;
    regbank_write_strings(texts, regs, 2);
    std::string failures = err.take();
    EXPECT_NE(failures.find(std::strerror(EMSGSIZE)), std::string::npos);
    EXPECT_EQ(journal(), "-w short -s 301\n");
}

TEST_F(RegbankClient, StringReadsAreCutToTheFieldWidth)
{
    tw_test::RegbankServer server;
    write_slot_string(0, kColCondName, "ABCDEFGHIJKLMNOPQRST");
    char field[12];
    regbank_read_strings(field, &RegisterMap[0][kColCondName], 1, 12);
    // Twenty letters go in and a width of 12 leaves 11 of them, A to K, plus the terminator.
    EXPECT_STREQ(field, "ABCDEFGHIJK");
}

TEST_F(RegbankClient, InitialRegistersAreNumbersOnlyAndSurviveARestart)
{
    tw_test::RegbankServer server(journalPath());
    write_initial_registers();
    std::vector<std::string> written = lines(journal());
    // 16 slots with 10 number registers each, 300 to 459. This is an ASSERT because the code below
    // takes the first ten lines and the last one, which must exist.
    ASSERT_EQ(written.size(), 160u);
    for (const auto& line : written) {
        EXPECT_NE(line.find(" -t "), std::string::npos) << line;
        EXPECT_EQ(line.find(" -s "), std::string::npos) << line;
    }
    std::vector<std::string> slot0(written.begin(), written.begin() + 10);
    std::vector<std::string> expected0 = {"-w 0 -t 300", "-w 0 -t 301", "-w 99 -t 302", "-w 0 -t 303",  "-w 0 -t 304",
                                          "-w 0 -t 305", "-w 0 -t 306", "-w 0 -t 307",  "-w 99 -t 308", "-w 99 -t 309"};
    EXPECT_EQ(slot0, expected0);
    EXPECT_EQ(written.back(), "-w 99 -t 459");

    server.stop();
    server.start();
    EXPECT_EQ(server.number(302), 99);
    EXPECT_EQ(server.number(459), 99);
    // Slot 9 starts at 390, so its signal level is register 398. It is read through the client,
    // while the two checks above ask the server directly.
    int32_t level = read_slot_number(9, kColSignal, 0);
    EXPECT_EQ(level, 99);
}

TEST_F(RegbankClient, ResetSlotWritesTheNoResultValues)
{
    tw_test::RegbankServer server(journalPath());
    // Fills registers 332 to 339 with 5, which is neither 0 nor 99, so each register the reset
    // misses is noticed.
    for (int c = kColCondition; c <= kColBattery; ++c)
        write_slot_number(3, c, 5);
    write_slot_string(3, kColCondName, "Running");
    write_slot_string(3, kColColor, "#00ff00");
    write_slot_number(3, kColMonitor, 1);
    reset_slot_registers(3);

    EXPECT_EQ(server.number(332), 99);
    for (uint16_t reg = 333; reg <= 337; ++reg)
        EXPECT_EQ(server.number(reg), 0) << reg;
    EXPECT_EQ(server.number(338), 99);
    EXPECT_EQ(server.number(339), 99);
    EXPECT_EQ(server.text(326), "--");
    EXPECT_EQ(server.text(327), "#d0d0d0");
    EXPECT_EQ(server.number(330), 1);  // the monitoring flag is not part of a reset
}

TEST_F(RegbankClient, HelpersRefuseCellsOutsideTheRow)
{
    tw_test::RegbankServer server(journalPath());
    tw_test::CaptureStdout out;
    write_slot_number(16, kColCondition, 1);
    write_slot_number(0, kColFacility, 1);   // a string column
    write_slot_string(0, kColBattery, "x");  // a number column
    write_slot_string(-1, kColFacility, "x");
    // kRegisterColumns is one past the last column. A refused read returns the caller's fallback,
    // here 42.
    EXPECT_EQ(read_slot_number(0, kRegisterColumns, 42), 42);
    reset_slot_registers(16);
    // Six refused calls print one line each, and the empty journal shows that none of them reached
    // the server.
    EXPECT_EQ(lines(out.take()).size(), 6u);
    EXPECT_EQ(journal(), "");
}

TEST_F(RegbankClient, ConcurrentBatchesReachTheToolBackToBack)
{
    tw_test::RegbankServer server(journalPath());
    constexpr int kThreads = 4, kPerBatch = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            int32_t values[kPerBatch];
            uint16_t regs[kPerBatch];
            for (int i = 0; i < kPerBatch; ++i) {
                // The whole batch carries its thread's number as the value, so a journal line
                // tells which batch it came from. The registers don't overlap: thread 2 writes
                // 1200 to 1219.
                values[i] = t;
                regs[i] = static_cast<uint16_t>(1000 + t * 100 + i);
            }
            regbank_write_numbers(values, regs, kPerBatch);
        });
    for (auto& th : threads)
        th.join();

    std::vector<std::string> written = lines(journal());
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kPerBatch));
    // Each batch is a run of kPerBatch lines of one thread's value.
    for (int b = 0; b < kThreads; ++b) {
        // The threads may finish in any order, so the expected value comes from the first line of
        // each block of 20, for example "-w 2". Comparing " -t" as well keeps a longer number with
        // the same first digits from matching.
        std::string value = written[b * kPerBatch].substr(0, written[b * kPerBatch].find(" -t"));
        for (int i = 1; i < kPerBatch; ++i)
            EXPECT_EQ(written[b * kPerBatch + i].substr(0, value.size() + 3), value + " -t") << b << "/" << i;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(server.number(static_cast<uint16_t>(1000 + t * 100 + kPerBatch - 1)), t);
}

TEST_F(RegbankClient, ExchangesOfDifferentThreadsRunSideBySide)
{
    // A tool that accepts and never answers: while one thread's exchange waits
    // for its answer, another thread's exchange is already connected. (Behind
    // one lock held for a whole exchange, the second would connect only after
    // the first ran into its time-out.)
    regbank_set_timeout(1500);
    BrokenTool tool(BrokenTool::kSilent);
    tw_test::CaptureStdout out;
    CaptureStderr err;
    std::thread a([] { write_slot_number(0, kColSignal, 1); });
    std::thread b([] { write_slot_number(1, kColSignal, 2); });
    // 700 ms is less than half the time-out, so the second connection can't be one that had to
    // wait for the first exchange to fail.
    EXPECT_TRUE(tw_test::wait_until([&] { return tool.accepted() == 2; }, 700)) << tool.accepted();
    // Both threads must be finished before the captures are taken, or a late failure message would
    // be missed.
    a.join();
    b.join();
    EXPECT_EQ(out.take(), "");
    std::vector<std::string> failures = lines(err.take());
    EXPECT_EQ(failures.size(), 2u);
}

TEST_F(RegbankClient, FullQueueOfTheToolWaitsForRoomUntilTheTimeOut)
{
    // A tool that never accepts and whose queue of connections is full: the
    // exchange waits for room as long as its time-out, then fails as a
    // connection that timed out, not at once.
    regbank_set_timeout(300);
    UniqueFd tool(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    copy_text(addr.sun_path, sizeof addr.sun_path, root_path(fixed::kRegbankSocket).c_str());
    const auto* to = reinterpret_cast<const sockaddr*>(&addr);
    ASSERT_EQ(bind(tool.get(), to, sizeof addr), 0);
    // With a backlog of 0, Linux still queues one connection on a Unix socket, which the next
    // connect uses up.
    ASSERT_EQ(listen(tool.get(), 0), 0);
    UniqueFd waiting(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(waiting.get(), to, sizeof addr), 0);  // takes the only place in the queue

    tw_test::CaptureStdout out;
    CaptureStderr err;
    const auto begin = std::chrono::steady_clock::now();
    write_slot_number(0, kColSignal, 3);
    const auto waited = std::chrono::steady_clock::now() - begin;
    // Unlike the silent tool, which does accept, this one never lets the exchange connect, so "Not
    // connect" is printed although the error is a time-out as well.
    EXPECT_EQ(out.take(), "Not connect\n");
    std::vector<std::string> expected = {"/opt/bin/regbank -w 3 -t 308: " + std::string(std::strerror(ETIMEDOUT))};
    EXPECT_EQ(lines(err.take()), expected);
    // The lower bound sits a little under the 300 ms time-out to allow for timer tolerance, yet
    // rules out an immediate failure. The wide upper bound leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    unlink(root_path(fixed::kRegbankSocket).c_str());
}

}  // namespace
