// The report's reading edge: which operation graph files make up a chain and
// in which order, streaming their lines, and the names and colours of the
// conditions from the daemon's configuration files.
#include "accounting/accounting.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "csvlog/opegraph/opegraph.h"
#include "daemon/daemon.h"
#include "lighting/lighting.h"

namespace report {
namespace {

constexpr std::size_t kLineLimit = 65536;

bool valid_color(const char* text)
{
    std::size_t n = std::strlen(text);
    if ((n != 7 && n != 4) || text[0] != '#')
        return false;
    for (std::size_t i = 1; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// The time of a file's first record as written ("YYYY/MM/DD hh:mm:ss", which
// sorts as text); "" when it holds none or cannot be read.
std::string first_record_time(const std::string& path)
{
    // Not blocking on a FIFO where a file should be.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    UniqueFile file(fdopen(fd.get(), "r"));
    if (!file)
        return {};
    (void)fd.release();
    char* text = nullptr;
    std::size_t capacity = 0;
    ssize_t n;
    std::string first;
    Line line;
    while (first.empty() && (n = getline(&text, &capacity, file.get())) >= 0) {
        std::string_view view(text, static_cast<std::size_t>(n));
        if (!view.empty() && view.back() == '\n')
            view.remove_suffix(1);
        parse_line(view.substr(0, kLineLimit), line);
        if (line.kind == LineKind::Record) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", line.time.date.year,
                          line.time.date.month, line.time.date.day, line.time.hour, line.time.minute, line.time.second);
            first = stamp;
        }
    }
    std::free(text);
    return first;
}

}  // namespace

std::optional<std::pair<std::string, int>> backup_key(std::string_view name, std::string_view prefix)
{
    // PREFIX_YYMMDDhhmmss.csv, or PREFIX_YYMMDDhhmmss_N.csv when that name was taken.
    if (name.size() < prefix.size() + 17 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '_' ||
        name.substr(name.size() - 4) != ".csv")
        return std::nullopt;
    std::string_view rest = name.substr(prefix.size() + 1, name.size() - prefix.size() - 5);
    auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (rest.size() < 12 || !digits(rest.substr(0, 12)))
        return std::nullopt;
    std::string stamp(rest.substr(0, 12));
    if (rest.size() == 12)
        return std::make_pair(stamp, 0);
    std::string_view n = rest.substr(13);
    if (rest[12] != '_' || !digits(n) || n.size() > 6)
        return std::nullopt;
    return std::make_pair(stamp, std::stoi(std::string(n)));
}

std::vector<std::string> chain_files(int index)
{
    std::string dir = root_path(fixed::kCsvDir) + (index == 0 ? "/OpeGraph" : "/OpeGraph2");
    std::string prefix = index == 0 ? "OpeGraph" : "OpeGraph2-" + std::to_string(index);
    std::vector<std::pair<std::pair<std::string, int>, std::string>> backups;
    if (DIR* d = opendir(dir.c_str())) {
        // glibc's readdir is safe on a DIR no other thread uses.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        while (dirent* e = readdir(d))
            if (auto key = backup_key(e->d_name, prefix))
                backups.emplace_back(*key, dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(backups.begin(), backups.end());
    std::vector<std::string> files;
    files.reserve(backups.size());
    for (auto& b : backups)
        files.push_back(std::move(b.second));
    struct stat st;
    std::string current = graph_file_path(index);
    if (stat(current.c_str(), &st) == 0 || errno == EACCES)
        files.push_back(current);
    // A name's stamp is what the clock said at the switch, which may be years
    // off (a clock that ran behind): the files go in the order of their first
    // records' times, so that every record stands at its own time. A file
    // without a record keeps its place after the file named before it.
    std::vector<std::pair<std::string, std::string>> keyed;  // first record's time, path
    keyed.reserve(files.size());
    for (std::string& path : files) {
        std::string first = first_record_time(path);
        if (first.empty() && !keyed.empty())
            first = keyed.back().first;
        keyed.emplace_back(std::move(first), std::move(path));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    files.clear();
    for (auto& k : keyed)
        files.push_back(std::move(k.second));
    return files;
}

ReadResult read_lines_with(const std::string& path, void (*take)(void*, std::string_view, long), void* ctx)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return ReadResult::Unreadable;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return ReadResult::Unreadable;
    }
    std::vector<char> buffer(2 * kLineLimit);
    std::size_t held = 0;
    long number = 0;
    bool skipping = false;  // the rest of a line that was too long
    for (;;) {
        ssize_t n = read(fd.get(), buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::Unreadable;
        if (n == 0)
            break;
        held += static_cast<std::size_t>(n);
        std::size_t start = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buffer.data() + start, '\n', held - start));
            if (nl == nullptr)
                break;
            std::size_t end = static_cast<std::size_t>(nl - buffer.data());
            if (!skipping)
                take(ctx, std::string_view(buffer.data() + start, end - start), ++number);
            skipping = false;
            start = end + 1;
        }
        std::memmove(buffer.data(), buffer.data() + start, held - start);
        held -= start;
        if (held >= kLineLimit) {
            if (!skipping)
                take(ctx, std::string_view(buffer.data(), kLineLimit), ++number);
            skipping = true;
            held = 0;
        }
    }
    if (held > 0 && !skipping)
        take(ctx, std::string_view(buffer.data(), held), ++number);
    return ReadResult::Done;
}

bool read_condition_names(const std::string& path, std::map<int, std::string>& names)
{
    UniqueFile file(std::fopen(path.c_str(), "r"));
    if (!file)
        return false;
    // As the daemon reads it: 256-byte lines, the first line of a number ends the search.
    char line[256];
    char name[256];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        uint8_t number = 0;
        int fields = parse_condition_name_line(line, number, name, sizeof name);
        if (fields == 0 || names.count(number) != 0)
            continue;
        std::string text = fields == 2 ? name : "";
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        names[number] = text;
    }
    return true;
}

void read_state_colors(Legend& legend)
{
    // Condition names are common to all slots, so one colour per condition
    // serves the whole page: that of the first entry (slot 01 first, entries
    // in their order) that gives the condition. A condition that an entry
    // gives for a blinking lamp is drawn striped, so that a yellow "on" and a
    // yellow "blinking" condition can be told apart.
    std::set<int> decided;
    for (int slot = 0; slot < 16; ++slot) {
        UniqueFile file(std::fopen(slot_path(slot, "StateAssignMng.txt").c_str(), "r"));
        if (!file)
            continue;
        StateAssignRow row{};
        read_state_assign_from(file.get(), row);
        for (const StateAssignEntry& e : row) {
            if (e.matchState[0] == 0 || e.lamp < 1 || e.lamp > 5)
                continue;
            for (int k = 0; k < 2; ++k) {
                int c = e.stateCond[k];
                if ((k == 1 && e.matchState[1] == 0) || c == kCondNoMatch || !decided.insert(c).second)
                    continue;
                if (valid_color(e.color)) {
                    std::string color = e.color;
                    for (char& ch : color)
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    legend.colors[c] = color;
                }
                legend.blinking[c] = e.matchState[k] == kLampSlow || e.matchState[k] == kLampFast;
            }
        }
    }
}

}  // namespace report
