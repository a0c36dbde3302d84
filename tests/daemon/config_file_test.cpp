// The configuration file cache: a change is seen at the next use, whatever way
// the file was rewritten, and an unchanged file is not read again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
    tw_test::TempRoot root;
    const std::string path = root.path("/tmp/addin/file/LogFileMng.txt");
    const char* texts[] = {"1,0,0\n", "2,0,0\n", "3,0,0\n", "4,0,0\n"};
    root.write("/tmp/addin/file/LogFileMng.txt", texts[0]);
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        rewrite_in_place(path, text);
        EXPECT_EQ(through_cache(path), text);
        EXPECT_EQ(through_cache(path), text);
    }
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
