// Tests of dirwatch: record counting and time arithmetic, then the built program.
#include "tools/dirwatch/dirwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// An event record as the kernel lays it out: wd, mask, cookie, len, name.
void add_record(std::vector<uint8_t>& buf, uint32_t len)
{
    // The four 32-bit words give a 16-byte header, so a record takes 16 + len bytes; with len 32
    // that is 48.
    uint32_t head[4] = {1, 2, 0, len};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(head);
    buf.insert(buf.end(), p, p + sizeof head);
    buf.insert(buf.end(), len, 'n');
}

TEST(DirwatchScan, CountsWholeRecordsOnly)
{
    struct Row {
        const char* legend;
        std::vector<uint32_t> lens;  // records laid out one after the other
        // Must not exceed the bytes laid out, since the new size is an unsigned difference. Lens
        // {16, 16} lay out 64 bytes: a cut of 5 leaves 59, where the second record lacks part of
        // its name, and a cut of 20 leaves 44, where it has only 12 of its 16 header bytes. Either
        // way one event and 32 used bytes remain.
        std::size_t cut;             // bytes removed from the end
        int32_t events;
        std::size_t used;
        bool oversized;
        // clang-format off
    } rows[] = {
        {"nothing", {}, 0, 0, 0, false},
        {"one record without a name", {0}, 0, 1, 16, false},
        {"three records with names", {16, 0, 32}, 0, 3, 96, false},
        {"last record cut in its name", {16, 16}, 5, 1, 32, false},
        {"last record cut in its header", {16, 16}, 20, 1, 32, false},
        {"fewer than 16 bytes", {0}, 1, 0, 0, false},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::vector<uint8_t> buf;
        for (uint32_t len : r.lens)
            add_record(buf, len);
        buf.resize(buf.size() - r.cut);
        // Both outputs start at values that no row expects, so a scan that leaves one of them
        // unset fails.
        std::size_t used = 99;
        bool oversized = true;
        EXPECT_EQ(dirwatch::scan_events(buf.data(), buf.size(), used, oversized), r.events);
        EXPECT_EQ(used, r.used);
        EXPECT_EQ(oversized, r.oversized);
    }
}

TEST(DirwatchScan, HugeNameLengthDoesNotWrapOrOverrun)
{
    // 16 + 0xFFFFFFF8 wraps in 32-bit arithmetic; it must not count as complete.
    for (uint32_t len : {0xFFFFFFF8u, 0xFFFFFFFFu, static_cast<uint32_t>(dirwatch::kEventBuffer)}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> buf;
        add_record(buf, 4);
        // Only the header of the second record goes in. add_record would append len name bytes as
        // well, close to 4 GiB for the two largest values.
        uint32_t head[4] = {1, 2, 0, len};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(head);
        buf.insert(buf.end(), p, p + sizeof head);
        std::size_t used = 0;
        bool oversized = false;
        EXPECT_EQ(dirwatch::scan_events(buf.data(), buf.size(), used, oversized), 1);
        // The used count stops behind the complete first record, 16 + 4 bytes. In 32 bits, 16 +
        // 0xFFFFFFF8 would come to 8, which would seem to fit into the 16 header bytes present.
        EXPECT_EQ(used, 20u);
        EXPECT_TRUE(oversized);
    }
}

TEST(DirwatchTime, CheckSecondsAsAtoiWithoutOverflow)
{
    struct Row {
        const char* text;
        int seconds;
        // clang-format off
    } rows[] = {
        {"2", 2}, {"abc", 0}, {"0", 0}, {"", 0}, {" 12x", 12}, {"-3", -3}, {"+7", 7},
        {"99999999999999", INT_MAX}, {"-99999999999999", INT_MIN}, {"2147483647", INT_MAX},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Leading blanks and a sign are accepted and reading stops at the first other character,
        // so " 12x" gives 12. Text without a number gives 0, and values beyond int are clamped to
        // its nearest limit.
        EXPECT_EQ(dirwatch::check_seconds(r.text), r.seconds);
    }
}

TEST(DirwatchTime, DeadlineAddsWholeSecondsAndSaturates)
{
    timespec now{1700000000, 123456789};
    timespec d = dirwatch::deadline_after(now, 5);
    EXPECT_EQ(d.tv_sec, 1700000005);
    EXPECT_EQ(d.tv_nsec, 123456789);
    // The sum is 3847483647, beyond a signed 32-bit time_t but well within a 64-bit one; hence the
    // exact maximum is expected below only where time_t has four bytes.
    d = dirwatch::deadline_after(now, INT_MAX);
    EXPECT_GE(static_cast<long long>(d.tv_sec), 1700000000LL);  // never wraps into the past
    if (sizeof(time_t) == 4) {
        EXPECT_EQ(d.tv_sec, std::numeric_limits<time_t>::max());
    }
}

// ---- the program ----

std::string slurp(const std::string& path)
{
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Number of inotify watches the process holds (from /proc/PID/fdinfo).
int watches_of(pid_t pid)
{
    int count = 0;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fdinfo";
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, so a process that is already gone counts as 0 watches.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
        std::istringstream in(slurp(e.path()));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("inotify wd:", 0) == 0)
                ++count;
    }
    return count;
}

// Writes to a file once (one IN_MODIFY).
void write_once(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

struct RunResult {
    // Exit status 0 to 255, or -1 if the process did not exit normally.
    int status = -1;  // as the parent sees it
    std::string out, err;
    Clock::duration took{};
};

// Runs dirwatch; once its 17 watches are in place, `act` runs.
template <class Act>
RunResult run_dirwatch(const std::vector<std::string>& args, Act act)
{
    RunResult r;
    // Output goes to files, not pipes: the parent reads it only after the child has ended, and a
    // full pipe would block the child before that. mkstemp fills in the X characters, so the names
    // have to be writable arrays.
    char outName[] = "/tmp/dwout.XXXXXX";
    char errName[] = "/tmp/dwerr.XXXXXX";
    int out = mkstemp(outName);
    int err = mkstemp(errName);
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        std::string prog = tw_test::program("dirwatch");
        std::vector<char*> argv{const_cast<char*>("dirwatch")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and no test expects status 127.
        _exit(127);
    }
    close(out);
    close(err);
    // Called in the parent straight after the fork, so a callback that depends on the watches has
    // to wait for them itself, as the one in CountsModifications does.
    act(pid);
    int st = 0;
    // The output files are read only after this wait, when the child can no longer write to them.
    waitpid(pid, &st, 0);
    r.took = Clock::now() - start;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(outName);
    r.err = slurp(errName);
    unlink(outName);
    unlink(errName);
    return r;
}

// Callback for runs that need no file activity.
void nothing(pid_t)
{}

TEST(DirwatchRun, ExitStatusAndMessages)
{
    tw_test::TempRoot root;
    const std::string dir = root.path("/tmp/addin/file");
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        int status;
        const char* out;       // exact standard output
        const char* errStart;  // start of standard error ("" = empty)
        bool quick;            // ends at once, without waiting for the check time
        // clang-format off
    } rows[] = {
        {"only one argument: usage", {dir}, 255, "Usage: [directory-to-watch] [check-sec]\n", "", true},
        {"no arguments: usage", {}, 255, "Usage: [directory-to-watch] [check-sec]\n", "", true},
        {"no write in 1 s", {dir, "1"}, 0, "", "", false},
        {"check time abc: deadline passed at once", {dir, "abc"}, 0, "", "", true},
        {"check time 0, a third argument ignored", {dir, "0", "extra"}, 0, "", "", true},
        {"trailing slash gives a double slash, still found", {dir + "/", "0"}, 0, "", "", true},
        {"directory itself missing", {root.path("/nowhere"), "30"}, 253, "", "inotify_add_watch(0): ", true},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        RunResult res = run_dirwatch(r.args, nothing);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.out, r.out);
        // Finding the text at position 0 makes this a prefix test. An empty prefix matches any
        // output, which is why rows with an empty errStart get the exact comparison below.
        EXPECT_EQ(res.err.rfind(r.errStart, 0), 0u) << res.err;
        if (r.errStart[0] == '\0') {
            EXPECT_EQ(res.err, "");
        }
        if (r.quick) {  // a waiting run would take 30 s or its check time
            EXPECT_LT(res.took, std::chrono::seconds(10));
        }
    }
}

TEST(DirwatchRun, MissingSubDirectoryFailsAtOnce)
{
    tw_test::TempRoot root;
    // The directory itself stays, so the failure comes from a sub-directory: status 252 and a
    // message without "(0)", as against 253 when the directory itself is missing.
    std::filesystem::remove(root.path("/tmp/addin/file/07"));
    RunResult res = run_dirwatch({root.path("/tmp/addin/file"), "30"}, nothing);
    EXPECT_EQ(res.status, 252);
    EXPECT_EQ(res.err, "inotify_add_watch: " + std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_EQ(res.out, "");
    EXPECT_LT(res.took, std::chrono::seconds(10));  // not the 30 s check time
}

TEST(DirwatchRun, CountsModifications)
{
    tw_test::TempRoot root;
    const std::string dir = root.path("/tmp/addin/file");
    struct Row {
        const char* legend;
        const char* sub;  // where the files are written
        int writes;       // alternating between two files, so no two events merge
        const char* seconds;
        // The exit status keeps only the low eight bits of the count: 300 - 256 = 44.
        int status;
        // clang-format off
    } rows[] = {
        {"one write in sub-directory 03", "/03", 1, "1", 1},
        {"a write in the directory itself", "", 1, "1", 1},
        {"300 events seen as 44", "/16", 300, "2", 44},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::string a = dir + r.sub + "/a.txt", b = dir + r.sub + "/b.txt";
        // created beforehand: creating is not watched, but keep the count exact
        write_once(a);
        write_once(b);
        RunResult res = run_dirwatch({dir, r.seconds}, [&](pid_t pid) {
            // inotify reports nothing that happened before a watch was added, so writing earlier
            // would lower the count. A failed assertion leaves only this lambda; run_dirwatch
            // still waits for the child and removes its output files.
            ASSERT_TRUE(tw_test::wait_until([&] { return watches_of(pid) == 17; }, 5000));
            for (int i = 0; i < r.writes; ++i)
                write_once(i % 2 == 0 ? a : b);
        });
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "");
    }
}

}  // namespace
