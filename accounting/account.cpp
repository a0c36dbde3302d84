// Time accounting over the operation graph files.
//
// The files are a log of changes: each record states the values of all the
// columns of its title line at one moment, and a value holds until the next
// record of the same chain of files (the main files, or one group's files,
// joined in time order across the weekly switches). Several things can go
// wrong in such a log, and each has one answer here:
// - a title line may stand anywhere; records below it follow its columns, and
//   a machine whose column is gone has no data from the next record on;
// - a record whose time lies before the previous one (a clock set back) is
//   kept in file order: it takes effect at the previous record's time, so no
//   moment is counted twice, and the first one of each file is noted;
// - a damaged line is noted with its file and line number and skipped;
// - the hour that occurs twice when clocks go back is read in file order.
// Only what falls into the period is kept: memory follows the period, not
// the number of lines.
#include "accounting/accounting.h"

#include <algorithm>
#include <climits>

namespace report {
namespace {

constexpr std::string_view kLampSuffix[5] = {"(1st)", "(2nd)", "(3rd)", "(4th)", "(5th)"};
constexpr std::size_t kDamagedKeptPerFile = 10;

// Adds [a, b) of value to the spans it overlaps (spans sorted, not overlapping).
void spread(const std::vector<Span>& spans, std::vector<Seconds>& acc, int value, int64_t a, int64_t b)
{
    auto it = std::upper_bound(spans.begin(), spans.end(), a, [](int64_t t, const Span& s) { return t < s.start; });
    if (it != spans.begin())
        --it;
    for (; it != spans.end() && it->start < b; ++it) {
        int64_t lo = std::max(a, it->start), hi = std::min(b, it->end);
        if (hi > lo)
            acc[static_cast<std::size_t>(it - spans.begin())][value] += hi - lo;
    }
}

void append_segment(std::vector<Segment>& segments, int value, int64_t a, int64_t b)
{
    if (!segments.empty() && segments.back().value == value && segments.back().end == a)
        segments.back().end = b;
    else
        segments.push_back(Segment{a, b, value});
}

}  // namespace

Period make_period(LocalClock& clock, Date from, Date to, const std::vector<int>& shiftMinutes, int64_t now)
{
    Period p;
    p.from = from;
    p.to = to;
    p.shiftMinutes = shiftMinutes;
    p.start = clock.day_start(from);
    p.end = clock.day_start(add_days(to, 1));
    p.until = std::clamp(now, p.start, p.end);
    // The day in progress ends at the report's moment: the rest of it, and the
    // days after it, are not time of the period.
    for (Date d = from; d <= to; d = add_days(d, 1)) {
        int64_t a = clock.day_start(d), b = clock.day_start(add_days(d, 1));
        if (a >= p.until)
            break;
        Span day{d, 0, a, std::min(b, p.until), b, {}};
        for (int hour = 3; hour < 24; hour += 3)
            day.ticks.push_back(clock.to_epoch(LocalTime{d, hour, 0, 0}, INT64_MIN));
        p.days.push_back(std::move(day));
    }
    if (shiftMinutes.empty())
        return p;
    // Each shift belongs to the day it begins on; the last one of a day ends
    // at the first one of the next. Shifts are cut at the period's ends.
    auto at = [&](const Date& d, int minute) {
        return clock.to_epoch(LocalTime{d, minute / 60, minute % 60, 0}, INT64_MIN);
    };
    const std::size_t n = shiftMinutes.size();
    for (Date d = add_days(from, -1); d <= to; d = add_days(d, 1))
        for (std::size_t i = 0; i < n; ++i) {
            int64_t a = at(d, shiftMinutes[i]);
            int64_t b = i + 1 < n ? at(d, shiftMinutes[i + 1]) : at(add_days(d, 1), shiftMinutes[0]);
            a = std::max(a, p.start);
            b = std::min(b, p.end);
            if (b > a && a < p.until)
                p.shifts.push_back(Span{d, static_cast<int>(i), a, std::min(b, p.until), b, {}});
        }
    return p;
}

Accounting::Accounting(const Period& period, LocalClock& clock) : period_(period), clock_(clock)
{}

int Accounting::machine_for(const std::string& name)
{
    auto it = byName_.find(name);
    if (it != byName_.end())
        return it->second;
    int index = static_cast<int>(machines_.size());
    Machine m;
    m.name = name;
    m.days.resize(period_.days.size());
    m.shifts.resize(period_.shifts.size());
    machines_.push_back(std::move(m));
    signals_.emplace_back();
    inColumns_.push_back(INT64_MAX);
    byName_.emplace(name, index);
    return index;
}

void Accounting::begin_chain(Chain kind, int group)
{
    kind_ = kind;
    group_ = group;
    columns_.clear();
    held_.clear();
    haveTitle_ = false;
    titleChanged_ = false;
    cursor_ = INT64_MIN;
}

void Accounting::begin_file(const std::string& name)
{
    close_file();
    file_ = name;
    backwardsSaid_ = false;
    damagedInFile_ = 0;
    // Records of a new file follow its own title line; until one comes, the
    // columns of the previous file's last title hold.
}

void Accounting::close_file()
{
    if (damagedInFile_ > kDamagedKeptPerFile)
        damaged_.push_back(
            Note{file_, 0,
                 std::to_string(damagedInFile_ - kDamagedKeptPerFile) + " more damaged lines skipped in this file"});
    damagedInFile_ = 0;
}

void Accounting::damage(long lineNumber, const char* reason)
{
    ++damagedTotal_;
    if (damagedInFile_++ < kDamagedKeptPerFile)
        damaged_.push_back(Note{file_, lineNumber, reason});
}

void Accounting::add_line(std::string_view text, long lineNumber)
{
    parse_line(text, line_);
    switch (line_.kind) {
    case LineKind::Blank: break;
    case LineKind::Damaged: damage(lineNumber, line_.reason); break;
    case LineKind::Title: apply_title(lineNumber); break;
    case LineKind::Record: apply_record(lineNumber); break;
    }
}

void Accounting::apply_title(long lineNumber)
{
    std::vector<Column> columns;
    // A machine is named by its facility name; a column without a name by its
    // position in the title line. A name that stands twice in one title
    // line gets its position too, so two machines never share a time line.
    auto label = [&](std::size_t position) {
        std::string text = kind_ == Chain::Main ? "" : "OpeGraph2-" + std::to_string(group_) + " ";
        return text + "column " + std::to_string(position + 1);
    };
    auto taken = [&](int machine) {
        return std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return c.machine == machine; });
    };
    const std::vector<std::string_view>& f = line_.fields;
    if (kind_ == Chain::Main) {
        for (std::size_t i = 0; i < f.size(); ++i) {
            std::string name = f[i].empty() ? label(i) : std::string(f[i]);
            int m = machine_for(name);
            if (taken(m))
                m = machine_for(name + " (" + label(i) + ")");
            columns.push_back(Column{m, -1});
        }
    } else {
        // Five columns per machine: the facility name followed by (1st)..(5th).
        bool good = f.size() % 5 == 0;
        for (std::size_t i = 0; good && i < f.size(); ++i) {
            std::string_view suffix = kLampSuffix[i % 5];
            good = f[i].size() >= suffix.size() && f[i].substr(f[i].size() - suffix.size()) == suffix &&
                   f[i].substr(0, f[i].size() - suffix.size()) == f[i - i % 5].substr(0, f[i - i % 5].size() - 5);
        }
        if (!good) {
            // Columns that cannot be told apart are kept as columns that name
            // no machine, so the records below still line up.
            damage(lineNumber, "title line whose columns are not five lamps per machine");
            columns.assign(f.size(), Column{});
        } else {
            for (std::size_t i = 0; i < f.size(); i += 5) {
                std::string_view base = f[i].substr(0, f[i].size() - 5);
                std::string name = base.empty() ? label(i) : std::string(base);
                int m = machine_for(name);
                if (taken(m))
                    m = machine_for(name + " (" + label(i) + ")");
                for (int k = 0; k < 5; ++k)
                    columns.push_back(Column{m, k});
            }
        }
    }
    columns_ = std::move(columns);
    haveTitle_ = true;
    titleChanged_ = true;
}

Accounting::Signal& Accounting::signal_of(const Column& c)
{
    return signals_[static_cast<std::size_t>(c.machine)][static_cast<std::size_t>(c.lamp) + 1];
}

void Accounting::account(int machine, int lamp, int value, int64_t from, int64_t to)
{
    int64_t a = std::max(from, period_.start), b = std::min(to, period_.until);
    if (b <= a || value == kNoData)
        return;
    Machine& m = machines_[static_cast<std::size_t>(machine)];
    if (lamp >= 0) {
        append_segment(m.lamps[static_cast<std::size_t>(lamp)], value, a, b);
        return;
    }
    append_segment(m.condition, value, a, b);
    spread(period_.days, m.days, value, a, b);
    spread(period_.shifts, m.shifts, value, a, b);
}

void Accounting::set_signal(const Column& c, int value, int64_t at)
{
    Signal& s = signal_of(c);
    if (s.value == value)
        return;
    account(c.machine, c.lamp, s.value, s.since, at);
    s.value = value;
    s.since = at;
}

void Accounting::leave_columns(int machine, int64_t at)
{
    int64_t& since = inColumns_[static_cast<std::size_t>(machine)];
    if (since != INT64_MAX && since < period_.until && at > period_.start)
        machines_[static_cast<std::size_t>(machine)].shown = true;
    since = INT64_MAX;
}

void Accounting::apply_record(long lineNumber)
{
    if (!haveTitle_) {
        damage(lineNumber, "record before any title line");
        return;
    }
    if (line_.fields.size() != columns_.size()) {
        damage(lineNumber, "record whose number of values differs from its title line");
        return;
    }
    values_.clear();
    for (std::string_view f : line_.fields) {
        std::optional<int> v = parse_value(f);
        if (v && kind_ == Chain::Group && *v > 15 && *v != 99)
            v.reset();
        if (!v) {
            damage(lineNumber, kind_ == Chain::Main ? "record with a value that is not a condition number"
                                                    : "record with a value that is not a lamp code");
            return;
        }
        // 99 in a group file: the lamp's entry is not in use or it has no state yet.
        values_.push_back(kind_ == Chain::Group && *v == 99 ? kNoData : *v);
    }
    int64_t t = clock_.to_epoch(line_.time, cursor_);
    if (t >= period_.start && t < period_.until &&
        std::any_of(columns_.begin(), columns_.end(), [](const Column& c) { return c.machine >= 0; }))
        ++recordsOfPeriod_;
    if (t < cursor_) {
        if (!backwardsSaid_) {
            LocalTime prev = LocalClock::from_epoch(cursor_);
            char text[96];
            std::snprintf(text, sizeof text,
                          "time goes back to %04d/%02d/%02d %02d:%02d:%02d after %04d/%02d/%02d %02d:%02d:%02d",
                          line_.time.date.year, line_.time.date.month, line_.time.date.day, line_.time.hour,
                          line_.time.minute, line_.time.second, prev.date.year, prev.date.month, prev.date.day,
                          prev.hour, prev.minute, prev.second);
            backwards_.push_back(Note{file_, lineNumber, text});
            backwardsSaid_ = true;
        }
        t = cursor_;
    }
    cursor_ = t;
    ++records_;
    if (titleChanged_) {
        // Machines whose columns are gone have no data from here on.
        for (const Column& h : held_) {
            if (h.machine < 0)
                continue;
            bool kept = std::any_of(columns_.begin(), columns_.end(),
                                    [&](const Column& c) { return c.machine == h.machine && c.lamp == h.lamp; });
            if (!kept) {
                set_signal(h, kNoData, t);
                if (h.lamp <= 0)
                    leave_columns(h.machine, t);
            }
        }
        held_ = columns_;
        titleChanged_ = false;
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        if (c.machine < 0)
            continue;
        if (c.lamp <= 0 && inColumns_[static_cast<std::size_t>(c.machine)] == INT64_MAX)
            inColumns_[static_cast<std::size_t>(c.machine)] = t;
        set_signal(c, values_[i], t);
    }
}

void Accounting::end_chain()
{
    close_file();
    for (const Column& h : held_) {
        if (h.machine < 0)
            continue;
        Signal& s = signal_of(h);
        account(h.machine, h.lamp, s.value, s.since, std::max(s.since, period_.until));
        s = Signal{};
        if (h.lamp <= 0)
            leave_columns(h.machine, period_.until);
    }
    held_.clear();
    columns_.clear();
}

std::vector<Machine> Accounting::finish()
{
    // What no record covers is no data: the day's length less what is known.
    for (Machine& m : machines_) {
        for (std::size_t i = 0; i < m.days.size(); ++i) {
            int64_t known = 0;
            for (const auto& [value, seconds] : m.days[i])
                known += seconds;
            int64_t rest = period_.days[i].end - period_.days[i].start - known;
            if (rest > 0)
                m.days[i][kNoData] = rest;
        }
        for (std::size_t i = 0; i < m.shifts.size(); ++i) {
            int64_t known = 0;
            for (const auto& [value, seconds] : m.shifts[i])
                known += seconds;
            int64_t rest = period_.shifts[i].end - period_.shifts[i].start - known;
            if (rest > 0)
                m.shifts[i][kNoData] = rest;
        }
    }
    std::vector<Machine> shown;
    for (Machine& m : machines_)
        if (m.shown)
            shown.push_back(std::move(m));
    machines_.clear();
    return shown;
}

Machine machine_from_changes(const Period& period, std::string name, const std::vector<Change>& changes)
{
    Machine m;
    m.name = std::move(name);
    m.shown = true;
    m.days.resize(period.days.size());
    m.shifts.resize(period.shifts.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        int64_t a = std::max(changes[i].at, period.start);
        int64_t b = std::min(i + 1 < changes.size() ? changes[i + 1].at : period.until, period.until);
        if (b <= a || changes[i].value == kNoData)
            continue;
        append_segment(m.condition, changes[i].value, a, b);
        spread(period.days, m.days, changes[i].value, a, b);
        spread(period.shifts, m.shifts, changes[i].value, a, b);
    }
    // What no change covers is no data, as for the files' machines.
    auto rest = [](const std::vector<Span>& spans, std::vector<Seconds>& acc) {
        for (std::size_t i = 0; i < acc.size(); ++i) {
            int64_t known = 0;
            for (const auto& [value, seconds] : acc[i])
                known += seconds;
            if (spans[i].end - spans[i].start - known > 0)
                acc[i][kNoData] = spans[i].end - spans[i].start - known;
        }
    };
    rest(period.days, m.days);
    rest(period.shifts, m.shifts);
    return m;
}

}  // namespace report
