// File rules of both CSV families on the SD card: the switching setting file,
// counting and pruning backups, the graph file names, their age check and
// their hand-over to the switch scripts.
//
// Counting and pruning list the directory natively: a shell pipeline with a
// scratch file in /tmp would let the daemon (root) delete whatever path a
// planted scratch file or symlink named.
#include "csvlog/opegraph/opegraph.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"

namespace {


struct CsvEntry {
    std::string path;  // as the shell's glob gives it: <dir>/<name>
    struct timespec mtime;
};

struct MatchPattern {
    std::string dir;   // <csv dir>/<dir part>
    std::string glob;  // the name part
};

MatchPattern split_pattern(const char* pattern)
{
    std::string pat = pattern;
    MatchPattern m{root_path(fixed::kCsvDir), pat};
    auto slash = pat.rfind('/');
    if (slash != std::string::npos) {
        m.dir.append("/").append(pat, 0, slash);
        m.glob = pat.substr(slash + 1);
    }
    return m;
}

// The regular files of the pattern's directory whose name matches its glob.
std::vector<CsvEntry> list_matching(const MatchPattern& m)
{
    std::vector<CsvEntry> found;
    DIR* d = opendir(m.dir.c_str());
    if (d == nullptr)
        return found;
    // glibc's readdir is safe on a DIR no other thread uses.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (struct dirent* e = readdir(d)) {
        // FNM_PERIOD: a leading dot is matched only explicitly, as by the shell.
        if (fnmatch(m.glob.c_str(), e->d_name, FNM_PERIOD) != 0)
            continue;
        std::string path = m.dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        found.push_back({path, st.st_mtim});
    }
    closedir(d);
    return found;
}

// The clock may be weeks or years off when a backup is made (no time server,
// a clock reset at a power cut, set back or ahead), so neither the date in a
// backup's name nor its modification time tells which backup is the oldest:
// the file .order in the backup directory lists the backups' names in the
// order they were made, one per line, the one made first at the top (the
// switch scripts keep one the same way). Backups it does not list (made
// before it was kept, put back by hand) count as made before every listed one.
constexpr const char* kOrderFile = "/.order";
constexpr std::size_t kOrderFileLimit = 65536;

std::vector<std::string> read_made_order(const std::string& dir)
{
    std::vector<std::string> names;
    UniqueFd fd(::open((dir + kOrderFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return names;
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < kOrderFileLimit && (n = read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;  // a line cut short (a power cut while it was written)
        std::string name = text.substr(start, end - start);
        if (!name.empty() && name.find('/') == std::string::npos)
            names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

// Writes the list whole or not at all (a new file renamed over the old one),
// without the names that are no longer there.
void write_made_order(const std::string& dir, const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        std::string path = dir;
        path.append("/").append(name);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            text += name;
            text += '\n';
        }
    }
    const std::string path = dir + kOrderFile;
    const std::string temp = path + ".new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bool whole = done == text.size() && fsync(fd.get()) == 0;
    if (close(fd.release()) != 0 || !whole || rename(temp.c_str(), path.c_str()) != 0)
        (void)unlink(temp.c_str());  // the old list stays
}

// A backup's name without its sequence, and the sequence: StateLog_241027.csv
// is backup 1 of its date, StateLog_241027-2.csv backup 2.
struct NameSequence {
    std::string stem;
    unsigned long sequence = 1;
};

NameSequence name_sequence(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    std::string ext;
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
        ext = name.substr(dot);
        name.erase(dot);
    }
    auto dash = name.rfind('-');
    if (dash == std::string::npos || dash + 1 == name.size() || name.size() - dash > 6 ||
        name.find_first_not_of("0123456789", dash + 1) != std::string::npos)
        return {name + ext, 1};
    return {name.substr(0, dash) + ext, std::stoul(name.substr(dash + 1))};
}

bool older(const CsvEntry& a, const CsvEntry& b)
{
    if (a.mtime.tv_sec != b.mtime.tv_sec)
        return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec)
        return a.mtime.tv_nsec < b.mtime.tv_nsec;
    // Backups of one date with equal times go in the order they were made
    // (by name alone -3 would count as older than -2).
    NameSequence sa = name_sequence(a.path);
    NameSequence sb = name_sequence(b.path);
    if (sa.stem == sb.stem && sa.sequence != sb.sequence)
        return sa.sequence < sb.sequence;
    // A listing by time lists equal times by name; the last one goes first.
    return a.path > b.path;
}

}  // namespace

SwitchSetting read_switch_setting()
{
    ConfigFile file(root_path(fixed::kLogFileMng));
    if (!file) {
        std::printf("fail: read switching setting file\n");
        return SwitchSetting{};
    }
    char line[32];
    if (std::fgets(line, sizeof line, file.get()) == nullptr)
        return SwitchSetting{};
    return parse_switch_setting(line);
}

bool is_switch_time(const std::tm& now, const std::tm* last)
{
    return switch_time_matches(read_switch_setting(), now, last);
}

bool is_regular_file(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_begun_file(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

uint8_t count_csv_files(const char* pattern)
{
    std::size_t count = list_matching(split_pattern(pattern)).size();
    return static_cast<uint8_t>(count > 255 ? 255 : count);
}

void remove_oldest_csv(const char* pattern, uint8_t maximum, const std::string& made)
{
    const MatchPattern match = split_pattern(pattern);
    std::vector<std::string> order = read_made_order(match.dir);
    bool changed = false;
    if (!made.empty()) {
        std::string name = made.substr(made.rfind('/') + 1);
        std::erase(order, name);
        order.push_back(name);
        changed = true;
    }
    // The position in the list: -1 for a backup it does not list.
    auto made_at = [&](const CsvEntry& e) {
        auto it = std::find(order.begin(), order.end(), e.path.substr(e.path.rfind('/') + 1));
        return it == order.end() ? -1L : static_cast<long>(it - order.begin());
    };
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<CsvEntry> files = list_matching(match);
        if (files.size() <= maximum)
            break;
        const CsvEntry* oldest = nullptr;
        long oldestAt = 0;
        for (const CsvEntry& f : files) {
            if (f.path == made)
                continue;
            long at = made_at(f);
            if (oldest == nullptr || at < oldestAt || (at == oldestAt && at < 0 && older(f, *oldest))) {
                oldest = &f;
                oldestAt = at;
            }
        }
        if (oldest == nullptr)
            break;
        // unlink never follows a link; the listing took regular files only.
        if (unlink(oldest->path.c_str()) != 0)
            break;
        std::printf("remove csv %s \n", oldest->path.c_str());
        changed = true;
    }
    if (changed)
        write_made_order(match.dir, order);
}

std::string graph_file_path(int index)
{
    char name[32];
    if (index == 0)
        std::snprintf(name, sizeof name, "/%s.csv", "OpeGraph");
    else if (index >= 1 && index <= 6)
        std::snprintf(name, sizeof name, "/%s-%d.csv", "OpeGraph2", index);
    else
        return {};
    return root_path(fixed::kCsvDir) + name;
}

std::optional<RecordDate> read_first_record_date(const std::string& path)
{
    UniqueFile file(std::fopen(path.c_str(), "r"));
    if (!file)
        return std::nullopt;
    char* line = nullptr;
    std::size_t capacity = 0;
    std::optional<RecordDate> date;
    bool first = true;
    // Title lines may stand anywhere (a facility name changed before the
    // first record): the first line that is not one is the first record.
    while (getline(&line, &capacity, file.get()) >= 0) {
        std::string text = line;
        if (first && text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        first = false;
        if (text.rfind("# __title_rec__", 0) == 0)
            continue;
        date = parse_record_date(text);
        break;
    }
    std::free(line);
    return date;
}

uint8_t find_old_graph_files(const std::tm& now)
{
    uint8_t mask = 0;
    for (int index = 0; index <= 6; ++index) {
        std::string path = graph_file_path(index);
        if (is_regular_file(path) && is_older_than_week(read_first_record_date(path), now))
            mask |= static_cast<uint8_t>(1u << index);
    }
    return mask;
}

uint8_t switch_graph_files(uint8_t mask)
{
    uint8_t done = 0;
    std::string mainFile = graph_file_path(0);
    if ((mask & 0x01) != 0 && is_regular_file(mainFile)) {
        std::printf("backup csv %s \n", mainFile.c_str());
        done |= 0x01;
        (void)run_addin_script(fixed::kSwitchGraphScript);
    }
    for (int n = 1; n <= 6; ++n) {
        std::string groupFile = graph_file_path(n);
        if ((mask & (1u << n)) == 0 || !is_regular_file(groupFile))
            continue;
        std::printf("backup g2 csv %s \n", groupFile.c_str());
        done |= static_cast<uint8_t>(1u << n);
        (void)run_addin_script(fixed::kSwitchGroupScript, {std::to_string(n)});
    }
    return done;
}
