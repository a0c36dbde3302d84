// The accounting of the operation graph files, shared by tidewarden-report and
// tidewarden-plant: the lines of the files, the time per machine, day and
// shift, the classes of conditions and the key figures of availability and
// stops. Only inputs.cpp opens files; the renderings are the report's own.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace report {

// --- Dates, times and options ------------------------------------------------
struct Date {
    int year = 0, month = 0, day = 0;
    auto operator<=>(const Date&) const = default;
};
struct LocalTime {
    Date date;
    int hour = 0, minute = 0, second = 0;
};
// "YYYY-MM-DD", a real calendar date from 1970 to 9999.
std::optional<Date> parse_date_option(std::string_view text);
// "HH:MM[,HH:MM...]", strictly rising, as minutes after midnight.
std::optional<std::vector<int>> parse_shift_option(std::string_view text);
Date add_days(const Date& date, int days);
int days_between(const Date& from, const Date& to);  // to - from
int weekday_of(const Date& date);                    // 0 Sunday .. 6 Saturday
std::string date_text(const Date& date);             // YYYY-MM-DD

// Local time of the records (the TZ in force) to seconds since the epoch and
// back. A time that occurs twice (the hour after clocks go back) is read as
// the earlier of its two moments that is not before notBefore.
class LocalClock {
public:
    int64_t to_epoch(const LocalTime& t, int64_t notBefore);
    int64_t day_start(const Date& date);  // local midnight (or the first moment after it)
    static LocalTime from_epoch(int64_t epoch);

private:
    struct DayInfo {
        int64_t start = 0;
        bool regular = false;  // 24 hours, one offset: time = start + seconds
    };
    const DayInfo& day_info(const Date& date);
    std::map<Date, DayInfo> days_;
};

// --- Lines of the operation graph files ----------------------------------------
inline constexpr std::string_view kTitleMark = "# __title_rec__";
enum class LineKind { Blank, Title, Record, Damaged };
struct Line {
    LineKind kind = LineKind::Blank;
    LocalTime time;                        // Record
    std::vector<std::string_view> fields;  // Title: column names; Record: values
    const char* reason = "";               // Damaged
};
// One line without its line feed (a byte order mark and a carriage return are dropped).
void parse_line(std::string_view text, Line& out);
// A value field: -1 empty, 0..255, or nullopt when it is not a number of that range.
std::optional<int> parse_value(std::string_view field);
// A group file colour code: 0 off, 1..15 lit as colour index (0..4) and state (1..3).
struct LampCode {
    int color = -1;  // -1 off
    int state = 0;   // 0 off, 1 on, 2 slow, 3 fast
};
std::optional<LampCode> decode_lamp_code(int code);

// --- Accounting ------------------------------------------------------------------
inline constexpr int kNoData = -1;
struct Segment {
    int64_t start, end;
    int value;  // condition number or lamp code
};
using Seconds = std::map<int, int64_t>;  // value (kNoData included) -> seconds
struct Machine {
    std::string name;
    bool shown = false;  // had columns at some moment of the period
    std::vector<Segment> condition;
    std::array<std::vector<Segment>, 5> lamps;
    std::vector<Seconds> days, shifts;  // per day and per shift of the period
};
struct Span {
    Date date;                   // the day the span begins on
    int shift = 0;               // index into the shift times (shifts only)
    int64_t start = 0, end = 0;  // the time of the period: a span in progress ends at the report's moment
    int64_t whole = 0;           // where the span would end (the bar of a day is drawn that long)
    std::vector<int64_t> ticks;  // days: local 03:00, 06:00 .. 21:00
};
struct Period {
    Date from, to;
    int64_t start = 0, end = 0, until = 0;  // until = min(end, moment of the report)
    std::vector<Span> days, shifts;         // only those that have begun by until
    std::vector<int> shiftMinutes;
};
// The days (and shifts) from..to; the one in progress at now ends there, later ones are left out.
Period make_period(LocalClock& clock, Date from, Date to, const std::vector<int>& shiftMinutes, int64_t now);

// A machine's condition from its changes in time order (from another source
// than the files): each value holds until the next change, the last until
// period.until; kNoData where no change covers the time.
struct Change {
    int64_t at = 0;
    int value = kNoData;
};
Machine machine_from_changes(const Period& period, std::string name, const std::vector<Change>& changes);

struct Note {
    std::string file;
    long line = 0;
    std::string text;
};
enum class Chain { Main, Group };

// Streams the lines of each chain of files in time order; a record holds its
// values until the next record of the same chain, the last until period.until.
class Accounting {
public:
    Accounting(const Period& period, LocalClock& clock);
    void begin_chain(Chain kind, int group);  // group 1..6 for group files
    void begin_file(const std::string& name);
    void add_line(std::string_view text, long lineNumber);
    void end_chain();
    std::vector<Machine> finish();  // machines in order of first appearance
    // The first damaged lines of each file and a count of the rest.
    const std::vector<Note>& damaged() const { return damaged_; }
    long damaged_count() const { return damagedTotal_; }
    const std::vector<Note>& backwards() const { return backwards_; }  // one per file
    long records() const { return records_; }
    // Records whose own time lies in the period (wherever a time going back placed them).
    long records_of_period() const { return recordsOfPeriod_; }

private:
    struct Signal {
        int value = kNoData;
        int64_t since = 0;
    };
    struct Column {
        int machine = -1;
        int lamp = -1;  // -1 the condition
    };
    int machine_for(const std::string& name);
    Signal& signal_of(const Column& c);
    void set_signal(const Column& c, int value, int64_t at);
    void account(int machine, int lamp, int value, int64_t from, int64_t to);
    void leave_columns(int machine, int64_t at);
    void apply_title(long lineNumber);
    void apply_record(long lineNumber);
    void damage(long lineNumber, const char* reason);
    void close_file();

    const Period& period_;
    LocalClock& clock_;
    std::vector<Machine> machines_;
    std::unordered_map<std::string, int> byName_;
    std::vector<std::array<Signal, 6>> signals_;  // per machine: condition, lamps 1..5
    std::vector<int64_t> inColumns_;              // per machine: since when it has columns
    Chain kind_ = Chain::Main;
    int group_ = 0;
    std::string file_;
    std::vector<Column> columns_, held_;  // of the title in force; of the last record
    bool haveTitle_ = false, titleChanged_ = false, backwardsSaid_ = false;
    int64_t cursor_ = INT64_MIN;
    long records_ = 0, damagedTotal_ = 0, recordsOfPeriod_ = 0;
    std::size_t damagedInFile_ = 0;
    Line line_;
    std::vector<int> values_;
    std::vector<Note> damaged_, backwards_;
};

// --- Classes of conditions and key figures -----------------------------------------
enum class Class { Running, Planned, Unplanned, NoData };
// What gave a condition its class.
enum class Rule { Green, Blue, AllOff, Red, Yellow, OtherColour, NoColour, Silence, NoRecord, Option };
// The names, colours and blinking of the conditions.
struct Legend {
    std::map<int, std::string> names;   // ConditionName.txt
    std::map<int, std::string> colors;  // "#rrggbb" from the slots' state assignment
    std::map<int, bool> blinking;       // the entry gives it for a blinking lamp
};
struct ClassOptions {
    std::vector<int> running, planned, unplanned;  // --running, --planned, --unplanned
};
struct Classes {
    std::array<Class, 256> of{};
    std::array<Rule, 256> rule{};
    Class operator()(int value) const
    {
        return value < 0 || value > 255 ? Class::NoData : of[static_cast<std::size_t>(value)];
    }
};
// "N[,N...]" condition numbers 0..255; nullopt for anything else.
std::optional<std::vector<int>> parse_condition_list(std::string_view text);
// Whole seconds 0..10 years; nullopt for anything else.
std::optional<int64_t> parse_seconds_option(std::string_view text);
// The class a colour text gives by the meaning of signal-tower colours.
Rule colour_rule(std::string_view colour);
Classes make_classes(const Legend& legend, const ClassOptions& options);
const char* class_name(Class c);
std::string rule_text(const Classes& classes, const Legend& legend, int condition);

struct Stop {
    int64_t start = 0, end = 0;  // first and last moment of unplanned time
    int64_t seconds = 0;         // unplanned time in it (silence inside does not count)
    int condition = 0;           // the condition with the most time in it
};
struct Figures {
    int64_t running = 0, planned = 0, unplanned = 0, nodata = 0;
    int64_t stops = 0, stopSeconds = 0;  // the stops counted and their unplanned time
};
// Unplanned episodes of a time line: consecutive unplanned time in any
// unplanned condition, silence inside neither ending nor lengthening one;
// those shorter than minStop are left out.
void find_stops(const std::vector<Segment>& condition, const Classes& classes, int64_t minStop,
                const std::function<void(const Stop&)>& take);
// Availability in tenths of a percent (running / (running + unplanned)), -1 without planned production time.
int availability_tenths(const Figures& f);
int64_t mttr_seconds(const Figures& f);  // -1 without a stop
int64_t mtbf_seconds(const Figures& f);  // -1 without a stop or without running time
struct MachineFigures {
    Figures total;
    std::vector<Figures> days, shifts;
    std::vector<Stop> longest;  // the five longest, longest first
    Seconds unplanned;          // unplanned time by condition
};
// With perSpan false only the period's figures (days and shifts left empty).
MachineFigures machine_figures(const Period& period, const Machine& machine, const Classes& classes, int64_t minStop,
                               bool perSpan = true);
// The machines' order in the summary: worst availability first (none last), then by name.
std::vector<std::size_t> summary_order(const std::vector<Machine>& machines, const std::vector<MachineFigures>& f);

// --- The files (I/O) ---------------------------------------------------------------
// The switch scripts' backup name PREFIX_YYMMDDhhmmss.csv or PREFIX_YYMMDDhhmmss_N.csv
// as a key that sorts in time order; none for other names.
std::optional<std::pair<std::string, int>> backup_key(std::string_view name, std::string_view prefix);
// The files of chain index (0 the main files, 1..6 a group's) under the root
// that exist, in the order of their first records' times, whatever their
// names say; by name (the backups, then the current file) where those are equal.
std::vector<std::string> chain_files(int index);
enum class ReadResult { Done, Unreadable };
// Streams the lines of a file (without line feed) to take(text, number).
// A line longer than 64 KiB is passed cut at that length.
template <class F>
ReadResult read_lines(const std::string& path, F take);
ReadResult read_lines_with(const std::string& path, void (*take)(void*, std::string_view, long), void* ctx);
// ConditionName.txt: the first line of each number gives its name; false when it cannot be read.
bool read_condition_names(const std::string& path, std::map<int, std::string>& names);
// Colours and blinking of the conditions from the slots' StateAssignMng.txt.
void read_state_colors(Legend& legend);

template <class F>
ReadResult read_lines(const std::string& path, F take)
{
    return read_lines_with(
        path, [](void* ctx, std::string_view text, long number) { (*static_cast<F*>(ctx))(text, number); }, &take);
}

}  // namespace report
