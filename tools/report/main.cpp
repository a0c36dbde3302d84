// tidewarden-report: turns the operation graph files on the SD card into one
// self-contained HTML page of the machines' conditions and lamps over a
// period, with the plant's availability, stops and where the time went,
// utilisation tables per day (and shift), and CSV tables.
#include "tools/report/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <getopt.h>
#include <set>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

using namespace report;

// Exit status, as the usage text and the manual page give them.
enum Exit {
    // One run gives one status. Faults found before the page is written end the run at once; 8, 5
    // and 6 are weighed after it, in that order, so a lower-ranked one can be hidden.
    kDone = 0,
    kUsage = 1,
    kBadDates = 2,
    kNoDirectory = 3,
    kNoFile = 4,
    kUnreadable = 5,
    kDamaged = 6,
    kCannotWrite = 7,
    kEmptyPeriod = 8,  // goes before 5 and 6: the page would say there is nothing
};

// Counts both the first and the last day of the period.
constexpr int kLongestPeriod = 3660;  // days

// Printed to standard output by -h, with status 0. The defaults, class rules and status numbers it
// gives are worked out in code, so a change there needs one here.
const char* const kUsageText =
    "Usage: tidewarden-report [-o FILE] [--csv FILE] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                         [--shift HH:MM[,HH:MM...]] [--root DIR] [--kpi-csv FILE]\n"
    "                         [--min-stop SECONDS] [--running LIST] [--planned LIST]\n"
    "                         [--unplanned LIST]\n"
    "Makes a report of the machines' conditions and lamps from the operation graph\n"
    "files in <root>/mnt/mmc/csv (OpeGraph.csv, OpeGraph2-1.csv .. OpeGraph2-6.csv and\n"
    "their backups), with the names of ConditionName.txt and the colours of the\n"
    "slots' StateAssignMng.txt in <root>/tmp/addin/file.\n"
    "\n"
    "  -o, --output FILE  the HTML page (default report.html)\n"
    "      --csv FILE     also the utilisation per day as CSV:\n"
    "                     date,facility,condition,name,seconds,percent\n"
    "      --from DATE    first day of the period (default: 6 days before --to)\n"
    "      --to DATE      last day of the period (default: the day of the latest record)\n"
    "      --shift TIMES  shift start times, such as 06:00,14:00,22:00: tables per shift too\n"
    "      --root DIR     the root of the files (default: TIDEWARDEN_ROOT, else /)\n"
    "      --kpi-csv FILE also the key figures per machine as CSV: facility,running_s,\n"
    "                     planned_s,unplanned_s,nodata_s,availability,stops,mttr_s,mtbf_s\n"
    "      --min-stop SECONDS  a stop shorter than this is not counted (default 0)\n"
    "      --running LIST, --planned LIST, --unplanned LIST\n"
    "                     condition numbers (such as 4,6) of that class; the others by\n"
    "                     colour: green running, blue and all lamps off (100) planned,\n"
    "                     red, yellow and any other unplanned; 99 (silence) no data\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit status: 0 report written; 1 bad usage; 2 bad date or shift time; 3 no CSV\n"
    "directory; 4 no operation graph file; 5 a file could not be read (report written\n"
    "from the others); 6 damaged lines skipped (report written); 7 the report could\n"
    "not be written; 8 the period shows no machine, yet the files hold records of it\n"
    "(their times go back; report written).\n";

// Messages go to standard error, so that standard output carries only the help text or the closing
// line of main.
void say(const std::string& text)
{
    std::fprintf(stderr, "tidewarden-report: %s\n", text.c_str());
}

// Returns the status, so that main can report the mistake and leave in one statement.
int usage_error(const std::string& text)
{
    say(text);
    std::fprintf(stderr, "Try 'tidewarden-report -h' for help.\n");
    return kUsage;
}

// An output stream over a descriptor, so the file is opened without
// following a planted link.
class FdBuf : public std::streambuf {
public:
    // The descriptor stays the caller's: nothing here closes it, and nothing is flushed when the
    // object goes, so the owner must flush first.
    explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
    bool failed() const { return failed_; }

protected:
    // Called when the buffer is full: sync empties it, which makes room for c. After a failed
    // write eof goes back, and the stream turns bad.
    int overflow(int c) override
    {
        if (sync() != 0)
            return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return c == traits_type::eof() ? 0 : c;
    }
    // write may take only part of the bytes, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    int sync() override
    {
        const char* p = pbase();
        while (p < pptr()) {
            ssize_t n = write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 counts as a failure too, or the loop could go round without getting
            // any further.
            if (n <= 0) {
                failed_ = true;
                return -1;
            }
            p += n;
        }
        // The buffer is marked empty only after all of it has been written.
        setp(buf_, buf_ + sizeof buf_);
        return 0;
    }

private:
    int fd_;
    // Never reset, so write_file sees a failure from any earlier write once the page is complete.
    bool failed_ = false;
    char buf_[65536];
};

// Writes a file whole or not at all: into a new file beside it, then renamed.
bool write_file(const std::string& path, const std::function<void(std::ostream&)>& fill)
{
    // In the target's own directory, so that the rename stays within one file system; the process
    // number keeps two runs apart.
    std::string temp = path + ".tmp" + std::to_string(getpid());
    // O_EXCL makes the open fail when the name exists already, so a file left there is never
    // written over.
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        say("cannot write " + path + ": " + errno_text(errno));
        return false;
    }
    FdBuf buf(fd.get());
    std::ostream out(&buf);
    fill(out);
    // FdBuf does not flush by itself: without this the last part of the output, up to 64 KiB,
    // would be lost.
    out.flush();
    // The first error is the one reported: the steps below store their errno only while err is
    // still 0. EIO stands in when a failed stream left no errno.
    int err = buf.failed() || !out ? (errno != 0 ? errno : EIO) : 0;
    // The data is forced to the disk before the rename, so that after a power cut the target's
    // name does not stand for a file with missing content.
    if (err == 0 && fsync(fd.get()) != 0)
        err = errno;
    // Closed by hand, even after an earlier error, because close can report a late write error;
    // release keeps fd from closing the same descriptor again.
    if (close(fd.release()) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    // The rename is the last step, so a target that existed before still has its old content here;
    // only the temporary file has to go.
    if (err != 0) {
        (void)unlink(temp.c_str());  // the write has failed already
        say("cannot write " + path + ": " + errno_text(err));
        return false;
    }
    return true;
}

// Local time to the minute, for the "Made" line at the top of the page.
std::string now_text(int64_t now)
{
    LocalTime t = LocalClock::from_epoch(now);
    char text[32];
    std::snprintf(text, sizeof text, "%s %02d:%02d", date_text(t.date).c_str(), t.hour, t.minute);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    line_buffer_stdout();
    std::string output = "report.html", csvOutput, kpiOutput, fromText, toText, shiftText;
    ClassOptions classOptions;
    int64_t minStop = 0;
    // Kept apart from shiftText, so that an empty --shift value still reaches the parser and is
    // not taken for a missing option.
    bool haveShift = false;
    // clang-format off
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},       {"output", required_argument, nullptr, 'o'},
        {"csv", required_argument, nullptr, 'c'},  {"from", required_argument, nullptr, 'f'},
        {"to", required_argument, nullptr, 't'},   {"shift", required_argument, nullptr, 's'},
        {"root", required_argument, nullptr, 'r'}, {"kpi-csv", required_argument, nullptr, 'k'},
        {"min-stop", required_argument, nullptr, 'm'}, {"running", required_argument, nullptr, 'R'},
        {"planned", required_argument, nullptr, 'P'}, {"unplanned", required_argument, nullptr, 'U'},
        {nullptr, 0, nullptr, 0},
    };
    // clang-format on
    opterr = 0;
    // The colon that opens the option string makes a missing value come back as ':' instead of
    // '?'. Only h and o are listed there as short options; the other letters are just the codes of
    // the long options in kOptions.
    int opt;
    // Single-threaded here.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while ((opt = getopt_long(argc, argv, ":ho:", kOptions, nullptr)) != -1) {
        switch (opt) {
        case 'h': std::fputs(kUsageText, stdout); return kDone;
        case 'o': output = optarg; break;
        case 'c': csvOutput = optarg; break;
        case 'f': fromText = optarg; break;
        case 't': toText = optarg; break;
        case 's':
            shiftText = optarg;
            haveShift = true;
            break;
        // Replaces a value already in the environment. The calls of root_path and chain_files in
        // main all come after the option loop.
        case 'r':
            // The options are read before any thread starts.
            // NOLINTNEXTLINE(concurrency-mt-unsafe)
            setenv("TIDEWARDEN_ROOT", optarg, 1);
            break;
        case 'k': kpiOutput = optarg; break;
        case 'm': {
            std::optional<int64_t> seconds = parse_seconds_option(optarg);
            if (!seconds)
                return usage_error(std::string("bad value for --min-stop: ") + optarg +
                                   " (use whole seconds, 0 or more)");
            minStop = *seconds;
            break;
        }
        // The three class options share one path: opt picks the name for the messages and the list
        // to fill. Lists add up over repeated options, so --running 4 --running 6 means the same
        // as --running 4,6.
        case 'R':
        case 'P':
        case 'U': {
            const char* name = opt == 'R' ? "--running" : opt == 'P' ? "--planned" : "--unplanned";
            std::optional<std::vector<int>> list = parse_condition_list(optarg);
            if (!list)
                return usage_error(std::string("bad value for ") + name + ": " + optarg +
                                   " (use condition numbers 0..255, such as 4,6)");
            if (std::find(list->begin(), list->end(), 99) != list->end())
                return usage_error(std::string("condition 99 in ") + name +
                                   ": 99 is a silent transmitter and always counts as no data");
            std::vector<int>& into = opt == 'R'   ? classOptions.running
                                     : opt == 'P' ? classOptions.planned
                                                  : classOptions.unplanned;
            into.insert(into.end(), list->begin(), list->end());
            break;
        }
        case ':': return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
        default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usage_error(std::string("unexpected argument ") + argv[optind]);
    // Only the page needs a name: an empty --csv or --kpi-csv counts as not given further down.
    if (output.empty())
        return usage_error("-o needs a file name");
    // Done after the whole option loop, because the options may come in any order. Each test adds
    // 0 or 1, so a number repeated within one list passes, while 4 in both --running and --planned
    // gives 2 and is refused.
    for (int c = 0; c < 256; ++c) {
        auto in = [c](const std::vector<int>& list) { return std::find(list.begin(), list.end(), c) != list.end(); };
        int lists = in(classOptions.running) + in(classOptions.planned) + in(classOptions.unplanned);
        if (lists > 1)
            return usage_error("condition " + std::to_string(c) + " is given more than one class");
    }

    // No value means that the option was absent or empty. The defaults follow below, --to first,
    // because --from is counted back from it.
    std::optional<Date> from, to;
    if (!fromText.empty() && !(from = parse_date_option(fromText))) {
        say("bad date for --from: " + fromText + " (use YYYY-MM-DD, a real day)");
        return kBadDates;
    }
    if (!toText.empty() && !(to = parse_date_option(toText))) {
        say("bad date for --to: " + toText + " (use YYYY-MM-DD, a real day)");
        return kBadDates;
    }
    std::vector<int> shifts;
    if (haveShift) {
        auto parsed = parse_shift_option(shiftText);
        if (!parsed) {
            say("bad shift times: " + shiftText + " (use rising HH:MM times, such as 06:00,14:00,22:00)");
            return kBadDates;
        }
        shifts = *parsed;
    }

    std::string csvDir = root_path(fixed::kCsvDir);
    struct stat st;
    // 0 for a directory, the errno of a failed stat, or ENOTDIR for a path that exists but is
    // something else.
    int statError = stat(csvDir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (statError != 0) {
        say("no directory " + csvDir + ": " + errno_text(statError));
        return kNoDirectory;
    }
    // chains[0] is the main file with its backups, chains[1] to chains[6] are the group files; the
    // accounting loop below relies on these positions.
    std::vector<std::vector<std::string>> chains;
    std::size_t fileCount = 0;
    for (int index = 0; index <= 6; ++index) {
        chains.push_back(chain_files(index));
        fileCount += chains.back().size();
    }
    if (fileCount == 0) {
        say("no operation graph file (OpeGraph.csv, OpeGraph2-1.csv .. OpeGraph2-6.csv or their backups) in " + csvDir);
        return kNoFile;
    }

    // Read once, so that the period, its fallback day and the time printed on the page all come
    // from the same moment.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A bad file can be met twice, in the search for the latest day and in the accounting. The set
    // makes one message of it and later decides the exit status.
    std::set<std::string> unreadable;
    auto tell_unreadable = [&](const std::string& path) {
        if (unreadable.insert(path).second)
            say("cannot read " + path + ": " + errno_text(errno) + " (the report is made without it)");
    };
    if (!to) {
        // The day of the latest record. Files are in time order and times are
        // written so that they sort as text: the newest file of each chain
        // that holds a record has it.
        std::string latest;
        for (const auto& chain : chains)
            for (auto path = chain.rbegin(); path != chain.rend(); ++path) {
                std::string newest;
                Line line;
                auto take = [&](std::string_view text, long) {
                    // The text comparison comes first and spares most of the parsing: parse_line
                    // runs only for a line whose 19 leading characters sort after the best of this
                    // file so far. Only a line classified as a record may raise that value, so a
                    // damaged one cannot move the period.
                    if (text.size() >= 19 && text[0] >= '0' && text[0] <= '9' && text.substr(0, 19) > newest) {
                        parse_line(text, line);
                        if (line.kind == LineKind::Record)
                            newest = std::string(text.substr(0, 19));
                    }
                };
                if (read_lines(*path, take) == ReadResult::Unreadable)
                    tell_unreadable(*path);
                // latest runs over all chains: the search in one chain stops at its newest file
                // with a record, and the next chain may still raise the value.
                latest = std::max(latest, newest);
                if (!newest.empty())
                    break;
            }
        if (!latest.empty())
            // A record's timestamp, its digits already checked when the line was classified.
            // NOLINTNEXTLINE(cert-err34-c)
            to = Date{std::atoi(latest.c_str()), std::atoi(latest.c_str() + 5), std::atoi(latest.c_str() + 8)};
        else
            to = LocalClock::from_epoch(now).date;  // no record at all: the week up to today
    }
    // Six days back, with both ends counted, makes a week.
    if (!from)
        from = add_days(*to, -6);
    // Checked after the defaults are in, since a --from given alone can lie after the day of the
    // latest record.
    if (*from > *to) {
        say("--from " + date_text(*from) + " lies after --to " + date_text(*to));
        return kBadDates;
    }
    // Both ends belong to the period: a distance of 3659 makes 3660 days and passes, while 3660
    // would make 3661.
    if (days_between(*from, *to) >= kLongestPeriod) {
        say("a period of more than " + std::to_string(kLongestPeriod) + " days is not made");
        return kBadDates;
    }

    LocalClock clock;
    Period period = make_period(clock, *from, *to, shifts, now);
    Accounting accounting(period, clock);
    ReportInfo info;
    info.generated = now_text(now);
    // The accounting is fed in a fixed sequence: begin_chain, then begin_file and the lines of
    // each file, then end_chain. finish comes after the last chain.
    for (int index = 0; index <= 6; ++index) {
        accounting.begin_chain(index == 0 ? Chain::Main : Chain::Group, index);
        for (const std::string& path : chains[static_cast<std::size_t>(index)]) {
            // Cuts off the directory and the slash after it, so that messages and the page show
            // the bare file name.
            std::string name = path.substr(csvDir.size() + 1);
            accounting.begin_file(name);
            auto take = [&](std::string_view text, long number) { accounting.add_line(text, number); };
            if (read_lines(path, take) == ReadResult::Unreadable) {
                tell_unreadable(path);
                info.unreadable.push_back(name);
            } else {
                info.files.push_back(name);
            }
        }
        accounting.end_chain();
    }
    // A note without a line number concerns the file as a whole and reads "NAME: text"; one with a
    // number reads "NAME:12: damaged line skipped: text".
    for (const Note& n : accounting.damaged())
        say(n.file + (n.line > 0 ? ":" + std::to_string(n.line) + ": damaged line skipped: " : ": ") + n.text);
    for (const Note& n : accounting.backwards())
        say(n.file + ":" + std::to_string(n.line) + ": " + n.text +
            " (a clock set back); such records are kept in file order");
    info.records = accounting.records();
    info.damaged = accounting.damaged_count();
    info.classOptions = classOptions;
    info.minStop = minStop;

    Legend legend;
    // The names are optional: without them a label falls back to "condition 4", and the exit
    // status does not change.
    std::string namesPath = root_path(fixed::kConditionName);
    if (!read_condition_names(namesPath, legend.names))
        say("no condition names: cannot read " + namesPath + "; conditions are shown by number");
    read_state_colors(legend);
    std::vector<Machine> machines = accounting.finish();

    // The page comes first, and each table is tried only if the file before it was written. A
    // failure therefore leaves the files already finished in place and still ends in kCannotWrite.
    bool written = write_file(output, [&](std::ostream& out) { write_html(out, period, machines, legend, info); });
    if (written && !csvOutput.empty())
        written = write_file(csvOutput, [&](std::ostream& out) { write_csv(out, period, machines, legend); });
    // Worked out here because write_html keeps its figures to itself. There is one entry per
    // machine in the order of machines, since write_kpi_csv pairs them by index; the false leaves
    // out the figures per day, which that table does not use.
    if (written && !kpiOutput.empty()) {
        Classes classes = make_classes(legend, classOptions);
        std::vector<MachineFigures> figures;
        figures.reserve(machines.size());
        for (const Machine& m : machines)
            figures.push_back(machine_figures(period, m, classes, minStop, false));
        written = write_file(kpiOutput, [&](std::ostream& out) { write_kpi_csv(out, machines, figures); });
    }
    if (!written)
        return kCannotWrite;
    // Each table asked for adds " and " and its name; for one not asked for both strings are
    // empty.
    std::printf("report of %zu machines from %s to %s written to %s%s%s%s%s\n", machines.size(),
                date_text(*from).c_str(), date_text(*to).c_str(), output.c_str(), csvOutput.empty() ? "" : " and ",
                csvOutput.c_str(), kpiOutput.empty() ? "" : " and ", kpiOutput.c_str());
    if (machines.empty() && accounting.records_of_period() > 0) {
        say("no machine in the period, yet the files hold " + std::to_string(accounting.records_of_period()) +
            " records of it: times that go back (said above) placed them after it");
        return kEmptyPeriod;
    }
    if (!unreadable.empty())
        return kUnreadable;
    return info.damaged > 0 ? kDamaged : kDone;
}
