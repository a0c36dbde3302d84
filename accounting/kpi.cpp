// The classes of conditions (running, planned, unplanned, no data) and the key
// figures a plant manager asks for: availability, stops, MTTR, MTBF and the
// longest stops, from the time lines the accounting has made.
//
// A stop is an episode of unplanned time. It runs on across midnight, shift
// borders, files and weekly switches (the time line knows none of them), and
// through a silence of its transmitter: the radio going quiet says nothing of
// the machine, so a stop before and after the silence is one stop, and the
// silence is not counted as its time. Running or planned time ends it, and so
// does the period's edge (the time line is already cut there).
#include "accounting/accounting.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace report {
namespace {

constexpr int64_t kLongestSeconds = INT64_C(10) * 366 * 86400;
constexpr std::size_t kLongestStops = 5;

int64_t rounded_ratio(int64_t a, int64_t b)
{
    return (2 * a + b) / (2 * b);  // a, b >= 0, b > 0: half up
}

void add_seconds(Figures& f, Class c, int64_t seconds)
{
    switch (c) {
    case Class::Running: f.running += seconds; break;
    case Class::Planned: f.planned += seconds; break;
    case Class::Unplanned: f.unplanned += seconds; break;
    case Class::NoData: f.nodata += seconds; break;
    }
}

Figures class_times(const Seconds& seconds, const Classes& classes)
{
    Figures f;
    for (const auto& [value, s] : seconds)
        add_seconds(f, classes(value), s);
    return f;
}

// Counts a stop in the span it begins in.
void count_stop(const std::vector<Span>& spans, const Stop& s, std::vector<Figures>& figures)
{
    auto it =
        std::upper_bound(spans.begin(), spans.end(), s.start, [](int64_t t, const Span& sp) { return t < sp.start; });
    if (it == spans.begin())
        return;
    --it;
    if (s.start >= it->end)
        return;
    Figures& f = figures[static_cast<std::size_t>(it - spans.begin())];
    ++f.stops;
    f.stopSeconds += s.seconds;
}

}  // namespace

std::optional<std::vector<int>> parse_condition_list(std::string_view text)
{
    std::vector<int> numbers;
    std::size_t at = 0;
    for (;;) {
        std::size_t comma = text.find(',', at);
        std::string_view field = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (field.empty() || field.size() > 3 ||
            !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        int value = 0;
        for (char c : field)
            value = value * 10 + (c - '0');
        if (value > 255)
            return std::nullopt;
        numbers.push_back(value);
        if (comma == std::string_view::npos)
            return numbers;
        at = comma + 1;
    }
}

std::optional<int64_t> parse_seconds_option(std::string_view text)
{
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    if (value > kLongestSeconds)
        return std::nullopt;
    return value;
}

Rule colour_rule(std::string_view colour)
{
    // "#rrggbb" or "#rgb"; the hue decides, a grey or white has none.
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    int rgb[3];
    if (colour.size() == 7 && colour[0] == '#') {
        for (int i = 0; i < 3; ++i) {
            int hi = hex(colour[1 + 2 * i]), lo = hex(colour[2 + 2 * i]);
            if (hi < 0 || lo < 0)
                return Rule::OtherColour;
            rgb[i] = hi * 16 + lo;
        }
    } else if (colour.size() == 4 && colour[0] == '#') {
        for (int i = 0; i < 3; ++i) {
            int v = hex(colour[1 + i]);
            if (v < 0)
                return Rule::OtherColour;
            rgb[i] = v * 17;
        }
    } else {
        return Rule::OtherColour;
    }
    int hi = std::max({rgb[0], rgb[1], rgb[2]}), lo = std::min({rgb[0], rgb[1], rgb[2]});
    if (hi < 64 || hi - lo < hi / 3)
        return Rule::OtherColour;  // dark, grey or white
    double h = 0, d = hi - lo;
    if (hi == rgb[0])
        h = 60 * std::fmod((rgb[1] - rgb[2]) / d + 6, 6);
    else if (hi == rgb[1])
        h = 60 * ((rgb[2] - rgb[0]) / d + 2);
    else
        h = 60 * ((rgb[0] - rgb[1]) / d + 4);
    if (h < 25 || h >= 330)
        return Rule::Red;
    if (h < 75)
        return Rule::Yellow;  // amber to yellow
    if (h < 165)
        return Rule::Green;
    if (h < 260)
        return Rule::Blue;
    return Rule::OtherColour;
}

namespace {

// All lamps off (condition 100) has no colour in the state assignment, and the
// daemon's own messages give it its grey: either way it is all lamps off.
bool is_all_off_grey(const std::map<int, std::string>& colors, std::map<int, std::string>::const_iterator colour)
{
    if (colour == colors.end())
        return true;
    const std::string& c = colour->second;
    return c.size() == 7 && std::equal(c.begin(), c.end(), "#D0D0D0",
                                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

Classes make_classes(const Legend& legend, const ClassOptions& options)
{
    Classes c;
    for (int v = 0; v < 256; ++v) {
        auto colour = legend.colors.find(v);
        Rule rule = v == 99                                              ? Rule::Silence
                    : v == 100 && is_all_off_grey(legend.colors, colour) ? Rule::AllOff
                    : colour != legend.colors.end()                      ? colour_rule(colour->second)
                                                                         : Rule::NoColour;
        Class cls = Class::Unplanned;
        switch (rule) {
        case Rule::Green: cls = Class::Running; break;
        case Rule::Blue:
        case Rule::AllOff: cls = Class::Planned; break;
        case Rule::Silence:
        case Rule::NoRecord: cls = Class::NoData; break;
        default: break;
        }
        c.of[static_cast<std::size_t>(v)] = cls;
        c.rule[static_cast<std::size_t>(v)] = rule;
    }
    auto force = [&](const std::vector<int>& list, Class cls) {
        for (int v : list) {
            c.of[static_cast<std::size_t>(v)] = cls;
            c.rule[static_cast<std::size_t>(v)] = Rule::Option;
        }
    };
    force(options.running, Class::Running);
    force(options.planned, Class::Planned);
    force(options.unplanned, Class::Unplanned);
    return c;
}

const char* class_name(Class c)
{
    switch (c) {
    case Class::Running: return "running";
    case Class::Planned: return "planned";
    case Class::Unplanned: return "unplanned";
    case Class::NoData: break;
    }
    return "no data";
}

std::string rule_text(const Classes& classes, const Legend& legend, int condition)
{
    if (condition < 0 || condition > 255)
        return "no record";
    auto colour = legend.colors.find(condition);
    std::string named = colour == legend.colors.end() ? "" : " (" + colour->second + ")";
    switch (classes.rule[static_cast<std::size_t>(condition)]) {
    case Rule::Green: return "green" + named;
    case Rule::Blue: return "blue" + named;
    case Rule::AllOff: return "all lamps off";
    case Rule::Red: return "red" + named;
    case Rule::Yellow: return "yellow" + named;
    case Rule::OtherColour: return "another colour" + named;
    case Rule::NoColour: return "no colour in the state assignment";
    case Rule::Silence: return "a silent transmitter";
    case Rule::NoRecord: return "no record";
    case Rule::Option: break;
    }
    return std::string("--") + class_name(classes(condition));
}

void find_stops(const std::vector<Segment>& condition, const Classes& classes, int64_t minStop,
                const std::function<void(const Stop&)>& take)
{
    Stop cur;
    bool open = false;
    Seconds byCondition;
    auto close = [&] {
        if (!open)
            return;
        open = false;
        int64_t most = -1;
        for (const auto& [v, s] : byCondition)
            if (s > most) {
                most = s;
                cur.condition = v;
            }
        if (cur.seconds >= minStop)
            take(cur);
    };
    for (const Segment& s : condition) {
        Class c = classes(s.value);
        if (c == Class::NoData)
            continue;  // silence (and gaps without records) inside a stop neither ends nor lengthens it
        if (c != Class::Unplanned) {
            close();
            continue;
        }
        if (!open) {
            cur = Stop{s.start, s.end, 0, s.value};
            byCondition.clear();
            open = true;
        }
        cur.end = s.end;
        cur.seconds += s.end - s.start;
        byCondition[s.value] += s.end - s.start;
    }
    close();
}

int availability_tenths(const Figures& f)
{
    int64_t planned = f.running + f.unplanned;
    if (planned <= 0)
        return -1;
    return static_cast<int>(rounded_ratio(f.running * 1000, planned));
}

int64_t mttr_seconds(const Figures& f)
{
    return f.stops > 0 ? rounded_ratio(f.stopSeconds, f.stops) : -1;
}

int64_t mtbf_seconds(const Figures& f)
{
    return f.stops > 0 && f.running > 0 ? rounded_ratio(f.running, f.stops) : -1;
}

MachineFigures machine_figures(const Period& period, const Machine& machine, const Classes& classes, int64_t minStop,
                               bool perSpan)
{
    MachineFigures mf;
    for (const Seconds& s : machine.days)
        for (const auto& [value, seconds] : s) {
            add_seconds(mf.total, classes(value), seconds);
            if (classes(value) == Class::Unplanned)
                mf.unplanned[value] += seconds;
        }
    if (perSpan) {
        mf.days.reserve(machine.days.size());
        for (const Seconds& s : machine.days)
            mf.days.push_back(class_times(s, classes));
        mf.shifts.reserve(machine.shifts.size());
        for (const Seconds& s : machine.shifts)
            mf.shifts.push_back(class_times(s, classes));
    }
    // The stops are counted as they are found: a year of a machine may hold
    // ten thousand, of which only the longest are kept (the earlier of equals).
    find_stops(machine.condition, classes, minStop, [&](const Stop& stop) {
        ++mf.total.stops;
        mf.total.stopSeconds += stop.seconds;
        if (perSpan) {
            count_stop(period.days, stop, mf.days);
            count_stop(period.shifts, stop, mf.shifts);
        }
        auto at = std::upper_bound(mf.longest.begin(), mf.longest.end(), stop,
                                   [](const Stop& a, const Stop& b) { return a.seconds > b.seconds; });
        if (static_cast<std::size_t>(at - mf.longest.begin()) < kLongestStops) {
            mf.longest.insert(at, stop);
            if (mf.longest.size() > kLongestStops)
                mf.longest.pop_back();
        }
    });
    return mf;
}

std::vector<std::size_t> summary_order(const std::vector<Machine>& machines, const std::vector<MachineFigures>& f)
{
    std::vector<std::size_t> order(machines.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        int x = availability_tenths(f[a].total), y = availability_tenths(f[b].total);
        // Without planned production time a machine has no availability to compare: last.
        x = x < 0 ? 10000 : x;
        y = y < 0 ? 10000 : y;
        if (x != y)
            return x < y;
        return machines[a].name < machines[b].name;
    });
    return order;
}

}  // namespace report
