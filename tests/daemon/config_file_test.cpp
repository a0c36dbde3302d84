// The configuration file cache: a change is seen at the next use, whatever way
// the file was rewritten, and an unchanged file is not read again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"
#include "support/test_support.h"

namespace {

// The whole text as the daemon's parsers see it through ConfigFile; "(none)"
// when it cannot be read.
std::string through_cache(const std::string& path)
{
    ConfigFile file(path);
    if (!file)
        return "(none)";
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, file.get()) != nullptr)
        text += buf;
    return text;
}

// Rewrites the file in place (same inode), as an editor that truncates does.
void rewrite_in_place(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

timespec mtime_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

void set_mtime(const std::string& path, timespec t)
{
    timespec times[2] = {t, t};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A ramfs mounted over a directory for the life of the object (the test runs
// in a mount namespace of its own).
class CoarseClockDir {
public:
    explicit CoarseClockDir(const std::string& dir) : dir_(dir)
    {
        mounted_ = mount("ramfs", dir.c_str(), "ramfs", 0, "mode=0755") == 0;
    }
    ~CoarseClockDir()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

struct SettleTime {
    explicit SettleTime(int ms) { config_file_settle(ms); }
    ~SettleTime() { config_file_settle(3000); }
};

}  // namespace

TEST(ConfigFileCache, ChangesAreSeenAtTheNextUse)
{
    // A short settling time lets the reads be trusted within the test; the
    // pauses let the coarse file clock move on, so the rewrites below differ
    // from the trusted read in their change time alone (and the inode).
    SettleTime settle(50);
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(80)); };
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/01/SamplingThresh.txt");
    struct Row {
        const char* legend;
        void (*change)(const std::string& path);
        const char* expected;
    };
    // clang-format off
    const Row rows[] = {
        {"rewritten in place, same size, modification time set back",
         [](const std::string& p) {
             timespec before = mtime_of(p);
             rewrite_in_place(p, "7\n0\n");
             set_mtime(p, before);
         },
         "7\n0\n"},
        {"replaced by rename, same size and modification time",
         [](const std::string& p) {
             timespec before = mtime_of(p);
             std::string fresh = p + ".new";
             FILE* f = std::fopen(fresh.c_str(), "w");
             std::fputs("8\n0\n", f);
             std::fclose(f);
             set_mtime(fresh, before);
             std::rename(fresh.c_str(), p.c_str());
         },
         "8\n0\n"},
        {"removed", [](const std::string& p) { unlink(p.c_str()); }, "(none)"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        root.write("/tmp/addin/file/01/SamplingThresh.txt", "6\n0\n");
        pause();
        ASSERT_EQ(through_cache(path), "6\n0\n");
        const unsigned reads = config_file_reads();
        EXPECT_EQ(through_cache(path), "6\n0\n");
        EXPECT_EQ(config_file_reads(), reads) << "an unchanged file is not read again";
        row.change(path);
        EXPECT_EQ(through_cache(path), row.expected);
        pause();
    }
}

TEST(ConfigFileCache, RewritesWithinOneClockTickAreSeen)
{
    // With the daemon's settling time, a file whose change time is recent is
    // read at every use: two same-size rewrites within one tick of the file
    // clock leave the same times, and only reading again tells them apart.
    // An old modification time (what cp -p, rsync -t or touch -r leave) says
    // nothing about how fresh the text is: only the change time does.
    struct Row {
        const char* legend;
        long long mtimeAgoS;  // modification time set this far back after each rewrite; -1: left as written
    };
    // clang-format off
    const Row rows[] = {
        {"rewritten in place, modification time as written", -1},
        {"copied with its times (cp -p, rsync -t): an hour old", 3600},
        {"stamped from an old file (touch -r): a year old", 366LL * 24 * 3600},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        tw_test::TempRoot root;
        // Since Linux 6.13 tmpfs and ext4 give a file that was just stat'ed a
        // finer change time at its next change; ramfs keeps the coarse tick
        // that FAT and older kernels have, so the rewrites share their times.
        CoarseClockDir coarse(root.path("/tmp/addin/file"));
        ASSERT_TRUE(coarse.ok());
        const std::string path = root.path("/tmp/addin/file/LogFileMng.txt");
        const char* texts[] = {"1,0,0\n", "2,0,0\n", "3,0,0\n", "4,0,0\n"};
        root.write("/tmp/addin/file/LogFileMng.txt", texts[0]);
        const timespec old{time(nullptr) - static_cast<time_t>(row.mtimeAgoS), 0};
        for (const char* text : texts) {
            SCOPED_TRACE(text);
            rewrite_in_place(path, text);
            if (row.mtimeAgoS >= 0)
                set_mtime(path, old);
            EXPECT_EQ(through_cache(path), text);
            EXPECT_EQ(through_cache(path), text);
        }
    }
}

TEST(ConfigFileCache, OnlyRegularFilesAreOpened)
{
    // Whatever stands at a configuration path, reading it returns at once: a
    // FIFO without a writer would block an open for reading for good. Only a
    // regular file is read; anything else reads as missing, and a regular
    // file put back is read again.
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/01/SamplingThresh.txt");
    const std::string elsewhere = root.path("/tmp/elsewhere");
    root.write("/tmp/elsewhere", "9\n9\n");
    ASSERT_EQ(mkfifo(root.path("/tmp/fifo").c_str(), 0600), 0);
    struct Row {
        const char* legend;
        bool (*plant)(const std::string& path, const std::string& elsewhere, const std::string& fifo);
    };
    // clang-format off
    const Row rows[] = {
        {"a FIFO", [](const std::string& p, const std::string&, const std::string&) {
             return mkfifo(p.c_str(), 0600) == 0; }},
        {"a directory", [](const std::string& p, const std::string&, const std::string&) {
             return mkdir(p.c_str(), 0700) == 0; }},
        {"a listening socket", [](const std::string& p, const std::string&, const std::string&) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             if (p.size() >= sizeof addr.sun_path)
                 return false;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             bool ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                       listen(fd, 4) == 0;
             if (fd >= 0)
                 close(fd);
             return ok; }},
        {"a symbolic link to a FIFO", [](const std::string& p, const std::string&, const std::string& fifo) {
             return symlink(fifo.c_str(), p.c_str()) == 0; }},
        {"a symbolic link to another user's regular file", [](const std::string& p, const std::string& e,
                                                              const std::string&) {
             return symlink(e.c_str(), p.c_str()) == 0; }},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        root.write("/tmp/addin/file/01/SamplingThresh.txt", "6\n0\n");
        ASSERT_EQ(through_cache(path), "6\n0\n");
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_TRUE(row.plant(path, elsewhere, root.path("/tmp/fifo")));
        auto read = std::async(std::launch::async, [&] { return through_cache(path); });
        if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            ADD_FAILURE() << "the read blocks";
            // Lets the blocked open return, so the test can go on.
            for (const std::string& fifo : {path, root.path("/tmp/fifo")})
                if (int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                    close(fd);
        }
        EXPECT_EQ(read.get(), "(none)");
        std::filesystem::remove_all(path);
        root.write("/tmp/addin/file/01/SamplingThresh.txt", "7\n1\n");
        EXPECT_EQ(through_cache(path), "7\n1\n");
    }
}

TEST(ConfigFileCache, TheWholeCacheIsBounded)
{
    // Each slot's files could hold up to 1 MiB each: the cache keeps at most
    // 4 MiB in all, and the files it cannot keep are read at each use.
    SettleTime settle(0);
    tw_test::TempRoot root;
    const std::string text(900 * 1024, '6');
    for (int slot = 1; slot <= 8; ++slot)
        root.write("/tmp/addin/file/0" + std::to_string(slot) + "/AlertMail1.txt", text);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        for (int slot = 0; slot < 8; ++slot)
            EXPECT_EQ(through_cache(slot_path(slot, "AlertMail1.txt")), text);
        EXPECT_LE(config_file_cached_bytes(), std::size_t{4} << 20);
        EXPECT_GE(config_file_cached_bytes(), std::size_t{4} * text.size()) << "what fits is kept";
    }
    // Kept files are not read again; the others are.
    const unsigned reads = config_file_reads();
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(through_cache(slot_path(slot, "AlertMail1.txt")), text);
    EXPECT_EQ(config_file_reads() - reads, 4u);
}

TEST(ConfigFileCache, LargeFilesAndMissingFilesAreReadDirectly)
{
    SettleTime settle(0);
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/ConditionName.txt");
    std::string big;
    for (int i = 0; big.size() <= (1u << 20); ++i)
        big += std::to_string(i % 256) + ",Condition " + std::to_string(i) + "\n";
    root.write("/tmp/addin/file/ConditionName.txt", big);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const unsigned reads = config_file_reads();
        EXPECT_EQ(through_cache(path), big);
        EXPECT_EQ(config_file_reads(), reads + 1) << "a file over 1 MiB is not kept";
    }
    EXPECT_EQ(through_cache(root.path("/tmp/addin/file/missing.txt")), "(none)");
}

namespace {

// One change made to a kept file: what it does, and what the next use reads.
struct Change {
    const char* legend;
    void (*change)(const tw_test::TempRoot& root, const std::string& path);
    const char* expected;
    bool othersKept;  // a file in another directory is still not read again
};

// clang-format off
const Change changes[] = {
    {"rewritten in place twice within one clock tick, same size",
     [](const tw_test::TempRoot&, const std::string& p) {
         rewrite_in_place(p, "7\n0\n");
         EXPECT_EQ(through_cache(p), "7\n0\n");
         rewrite_in_place(p, "8\n0\n");
     },
     "8\n0\n", true},
    {"replaced by rename",
     [](const tw_test::TempRoot&, const std::string& p) {
         const std::string fresh = p + ".new";
         FILE* f = std::fopen(fresh.c_str(), "w");
         std::fputs("8\n1\n", f);
         std::fclose(f);
         std::rename(fresh.c_str(), p.c_str());
     },
     "8\n1\n", true},
    {"removed", [](const tw_test::TempRoot&, const std::string& p) { unlink(p.c_str()); }, "(none)", true},
    {"a FIFO put at the name",
     [](const tw_test::TempRoot&, const std::string& p) { unlink(p.c_str()); mkfifo(p.c_str(), 0600); },
     "(none)", true},
    {"a directory put at the name",
     [](const tw_test::TempRoot&, const std::string& p) { unlink(p.c_str()); mkdir(p.c_str(), 0700); },
     "(none)", true},
    {"a symbolic link to a regular file put at the name",
     [](const tw_test::TempRoot& root, const std::string& p) {
         root.write("/tmp/addin/elsewhere", "9\n9\n");
         unlink(p.c_str());
         (void)symlink(root.path("/tmp/addin/elsewhere").c_str(), p.c_str());
     },
     "(none)", true},
    {"written through a second hard link in another directory",
     [](const tw_test::TempRoot& root, const std::string& p) {
         const std::string other = root.path("/tmp/addin/other/link");
         std::filesystem::create_directories(root.path("/tmp/addin/other"));
         ASSERT_EQ(link(p.c_str(), other.c_str()), 0);
         EXPECT_EQ(through_cache(p), "6\n0\n");  // the new link count is an event of its own
         rewrite_in_place(other, "7\n1\n");
     },
     "7\n1\n", true},
    {"its directory renamed aside and another put in its place",
     [](const tw_test::TempRoot& root, const std::string&) {
         std::rename(root.path("/tmp/addin/file/01").c_str(), root.path("/tmp/addin/file/01.old").c_str());
         root.write("/tmp/addin/file/01/SamplingThresh.txt", "4\n4\n");
     },
     "4\n4\n", false},
    {"its directory removed",
     [](const tw_test::TempRoot& root, const std::string&) {
         std::filesystem::remove_all(root.path("/tmp/addin/file/01"));
     },
     "(none)", false},
    {"a directory two levels up renamed aside and another put in its place",
     [](const tw_test::TempRoot& root, const std::string&) {
         std::rename(root.path("/tmp/addin/file").c_str(), root.path("/tmp/addin/file.old").c_str());
         root.write("/tmp/addin/file/01/SamplingThresh.txt", "3\n3\n");
     },
     "3\n3\n", false},
};
// clang-format on

// Makes the change of a row to a file that was read and kept, on a file
// system with a coarse clock, and checks what the uses see. With watched set,
// a kept file is not read again while nothing changed it.
void check_change(const Change& row, bool watched)
{
    SCOPED_TRACE(row.legend);
    tw_test::TempRoot root;
    CoarseClockDir coarse(root.path("/tmp/addin"));
    ASSERT_TRUE(coarse.ok());
    const std::string path = root.path("/tmp/addin/file/01/SamplingThresh.txt");
    const std::string other = root.path("/tmp/addin/file/02/SamplingThresh.txt");
    root.write("/tmp/addin/file/01/SamplingThresh.txt", "6\n0\n");
    root.write("/tmp/addin/file/02/SamplingThresh.txt", "5\n0\n");
    ASSERT_EQ(through_cache(path), "6\n0\n");
    ASSERT_EQ(through_cache(other), "5\n0\n");
    unsigned reads = config_file_reads();
    EXPECT_EQ(through_cache(path), "6\n0\n");
    EXPECT_EQ(through_cache(other), "5\n0\n");
    if (watched) {
        EXPECT_EQ(config_file_reads(), reads) << "an unchanged file is not read again, however new";
    }
    row.change(root, path);
    EXPECT_EQ(through_cache(path), row.expected);
    reads = config_file_reads();
    EXPECT_EQ(through_cache(path), row.expected);
    if (watched) {
        EXPECT_EQ(config_file_reads(), reads) << "the new state is kept";
    }
    if (watched && row.othersKept) {
        EXPECT_EQ(through_cache(other), "5\n0\n");
        EXPECT_EQ(config_file_reads(), reads) << "a file in another directory is not read again";
    }
    // A missing path, or one that holds no regular file, is kept as such
    // just as long.
    std::filesystem::remove_all(path);
    root.write("/tmp/addin/file/01/SamplingThresh.txt", "2\n2\n");
    EXPECT_EQ(through_cache(path), "2\n2\n") << "a file put back";
}

}  // namespace

TEST(ConfigFileCache, WatchedFilesAreKeptUntilTheyChange)
{
    // The default settling time: only inotify lets a fresh read be kept.
    for (const Change& row : changes)
        check_change(row, true);
}

TEST(ConfigFileCache, WithoutInotifyChangesAreSeenByStat)
{
    // No inotify descriptor can be made: every path is stat'ed at each use.
    config_file_watch(false);
    for (const Change& row : changes)
        check_change(row, false);
    config_file_watch(true);
}

TEST(ConfigFileCache, AWatchIsMadeAtALaterUse)
{
    // A missing directory cannot be watched: the path is stat'ed until it
    // appears, then watched and kept.
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/later/ConditionName.txt");
    EXPECT_EQ(through_cache(path), "(none)");
    root.write("/tmp/addin/file/later/ConditionName.txt", "1,Running\n");
    EXPECT_EQ(through_cache(path), "1,Running\n");
    const unsigned reads = config_file_reads();
    EXPECT_EQ(through_cache(path), "1,Running\n");
    EXPECT_EQ(config_file_reads(), reads) << "watched once the directory is there";
    rewrite_in_place(path, "2,Running\n");
    EXPECT_EQ(through_cache(path), "2,Running\n");
}

TEST(ConfigFileCache, AReadThatRacesWithAChangeIsNotKept)
{
    // Readers use the file while it is rewritten over and over: a read taken
    // before a rewrite and kept after it would be what the writer's own next
    // use sees.
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/01/SamplingThresh.txt");
    root.write("/tmp/addin/file/01/SamplingThresh.txt", "0000\n");
    std::atomic<bool> done{false};
    auto reader = [&] {
        while (!done)
            (void)through_cache(path);
    };
    std::thread a(reader);
    std::thread b(reader);
    int stale = 0;
    char text[16];
    for (int i = 1; i <= 3000; ++i) {
        std::snprintf(text, sizeof text, "%04d\n", i);
        rewrite_in_place(path, text);
        if (through_cache(path) != text)
            ++stale;
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(stale, 0) << "uses after a rewrite that saw an older text";
}

TEST(ConfigFileCache, HardLinkedFilesAreBothKept)
{
    // Two paths that lead to one file share its watch: both are kept, and a
    // write through either is seen at both.
    tw_test::TempRoot root;
    const std::string first = root.path("/tmp/addin/file/01/AlertMail1.txt");
    const std::string second = root.path("/tmp/addin/file/02/AlertMail1.txt");
    root.write("/tmp/addin/file/01/AlertMail1.txt", "a\n");
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    ASSERT_EQ(through_cache(first), "a\n");
    ASSERT_EQ(through_cache(second), "a\n");
    const unsigned reads = config_file_reads();
    EXPECT_EQ(through_cache(first), "a\n");
    EXPECT_EQ(through_cache(second), "a\n");
    EXPECT_EQ(config_file_reads(), reads) << "both are kept";
    rewrite_in_place(second, "b\n");
    EXPECT_EQ(through_cache(first), "b\n");
    EXPECT_EQ(through_cache(second), "b\n");
}

namespace {

// Watches held by the inotify descriptors of this process, as the kernel lists them.
int inotify_watches()
{
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(fd.path());
        for (std::string line; std::getline(info, line);)
            count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
    return count;
}

}  // namespace

TEST(ConfigFileCache, WatchesAreBounded)
{
    // More paths than the cache watches: the rest are stat'ed at each use,
    // and a change is seen at every one.
    tw_test::TempRoot root;
    const int files = 300;
    char name[64];
    char text[16];
    for (int i = 0; i < files; ++i) {
        std::snprintf(name, sizeof name, "/tmp/addin/file/01/f%03d.txt", i);
        std::snprintf(text, sizeof text, "%03d\n", i);
        root.write(name, text);
        ASSERT_EQ(through_cache(root.path(name)), text);
    }
    EXPECT_LE(inotify_watches(), 256);
    EXPECT_GE(inotify_watches(), 200) << "the paths up to the bound are watched";
    for (int i = 0; i < files; ++i) {
        SCOPED_TRACE(i);
        std::snprintf(name, sizeof name, "/tmp/addin/file/01/f%03d.txt", i);
        std::snprintf(text, sizeof text, "%03d\n", files - i);
        rewrite_in_place(root.path(name), text);
        EXPECT_EQ(through_cache(root.path(name)), text);
    }
}

TEST(ConfigFileCache, ABurstOfEventsIsNotTrusted)
{
    // More events than one use reads (ten thousand names created beside
    // the file), then the file rewritten: its event still waits in the
    // queue, so the use trusts nothing and reads the file again.
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/01/SamplingThresh.txt");
    root.write("/tmp/addin/file/01/SamplingThresh.txt", "6\n0\n");
    ASSERT_EQ(through_cache(path), "6\n0\n");
    for (int i = 0; i < 10000; ++i) {
        const std::string name = root.path("/tmp/addin/file/01/burst" + std::to_string(i));
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    rewrite_in_place(path, "7\n0\n");
    EXPECT_EQ(through_cache(path), "7\n0\n");
}

TEST(ConfigFileCache, EventsBeyondOneReadAreAllSeen)
{
    // A few buffers of events (names whose events are 48 bytes, which leave
    // a buffer of 4096 short of full), then the file rewritten: its event
    // comes in a later read than the first, and the use still sees it.
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/01/SamplingThresh.txt");
    root.write("/tmp/addin/file/01/SamplingThresh.txt", "6\n0\n");
    ASSERT_EQ(through_cache(path), "6\n0\n");
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 300; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "burst-of-events-%03d", i);
            const std::string made = root.path(std::string("/tmp/addin/file/01/") + name);
            int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            unlink(made.c_str());
        }
        const std::string text = std::to_string(7 + round) + "\n0\n";
        rewrite_in_place(path, text);
        EXPECT_EQ(through_cache(path), text) << "round " << round;
    }
}

TEST(ConfigFileCache, AMomentLooksForChangesAtItsFirstUse)
{
    // An analysis takes the files as they were when it began: what changed
    // before a moment is seen by its first use and by every later one, what
    // changes during it is seen after it, and each moment looks anew.
    tw_test::TempRoot root;
    const std::string thresholds = root.path("/tmp/addin/file/01/SamplingThresh.txt");
    const std::string names = root.path("/tmp/addin/file/01/ConditionName.txt");
    root.write("/tmp/addin/file/01/SamplingThresh.txt", "0\n");
    root.write("/tmp/addin/file/01/ConditionName.txt", "0,Off\n");
    ASSERT_EQ(through_cache(thresholds), "0\n");
    ASSERT_EQ(through_cache(names), "0,Off\n");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const std::string before = std::to_string(round) + "\n";
        const std::string during = std::to_string(round) + " during\n";
        rewrite_in_place(thresholds, before);
        rewrite_in_place(names, std::to_string(round) + ",Running\n");
        {
            const ConfigMoment moment;
            EXPECT_EQ(through_cache(names), std::to_string(round) + ",Running\n");
            EXPECT_EQ(through_cache(thresholds), before) << "changed before the moment, used second";
            rewrite_in_place(thresholds, during);
            EXPECT_EQ(through_cache(thresholds), before) << "changed during the moment";
        }
        {
            const ConfigMoment next;
            EXPECT_EQ(through_cache(thresholds), during) << "in the next moment";
        }
        rewrite_in_place(thresholds, "outside\n");
        EXPECT_EQ(through_cache(thresholds), "outside\n") << "outside a moment";
    }
}
