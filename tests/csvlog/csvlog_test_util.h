// Helpers shared by the CSV log tests: times, the scripts in the test root,
// modification times and directory listings.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/test_support.h"

namespace csvlog_test {

// A broken-down time with its weekday filled in.
inline std::tm at(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    timegm(&t);
    return t;
}

// Copies our scripts into <root>/tmp/addin/, where the daemon runs them.
inline void install_scripts(const tw_test::TempRoot& root)
{
    namespace fs = std::filesystem;
    for (const char* name : {"writeback_log.sh", "switch_OpeGraph.sh", "switch_OpeGraph2.sh"}) {
        fs::path to = root.path(std::string("/tmp/addin/") + name);
        fs::copy_file(std::string(TW_SOURCE_DIR) + "/scripts/" + name, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
}

// Debian's libfaketime, wherever its multiarch directory is; empty when absent.
inline std::string libfaketime()
{
    std::error_code ec;
    for (const auto& arch : std::filesystem::directory_iterator("/usr/lib", ec)) {
        std::filesystem::path lib = arch.path() / "faketime" / "libfaketime.so.1";
        if (std::filesystem::exists(lib, ec))
            return lib.string();
    }
    return {};
}

inline void set_mtime(const std::string& path, time_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Names in a directory, sorted, without those beginning with a dot (the
// list of the order the backups were made in, .order).
inline std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string()[0] != '.')
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The local time zone set for the life of the object (TZ), then restored.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* tz = std::getenv("TZ")) {
            previous_ = tz;
            hadPrevious_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (hadPrevious_)
            setenv("TZ", previous_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::string previous_;
    bool hadPrevious_ = false;
};

inline int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

inline int count_lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace csvlog_test
