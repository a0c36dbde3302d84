// Pure rules of the CSV files: the switching setting and time, day numbers,
// record dates, and the title and record lines of the operation graph files.
#include "csvlog/opegraph/opegraph.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"

namespace {

// As atoi, but saturating instead of overflowing.
int bounded_int(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000000000LL)
            value = 1000000000LL;
        ++i;
    }
    return static_cast<int>(negative ? -value : value);
}

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Names come from the register table: a line break there would split a line.
std::string column_text(const std::string& name)
{
    std::string text = name;
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

}  // namespace

SwitchSetting parse_switch_setting(const char* line)
{
    SwitchSetting setting;
    std::size_t end = std::strlen(line);
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    uint8_t* fields[3] = {&setting.weekday, &setting.hour, &setting.minute};
    int taken = 0;
    std::size_t pos = 0;
    // Runs of commas count as one separator, as strtok splits.
    while (pos < end && taken < 3) {
        while (pos < end && line[pos] == ',')
            ++pos;
        if (pos >= end)
            break;
        std::size_t start = pos;
        while (pos < end && line[pos] != ',')
            ++pos;
        *fields[taken++] = decimal_low8(std::string_view(line + start, pos - start));
    }
    return setting;
}

bool switch_time_matches(const SwitchSetting& setting, const std::tm& now, const std::tm* last)
{
    // Only the minute of the previous call is compared: the first call within
    // the switching minute switches, the later calls in that minute do not.
    if (last == nullptr || last->tm_min == now.tm_min)
        return false;
    return now.tm_min == setting.minute && now.tm_wday == setting.weekday && now.tm_hour == setting.hour;
}

int64_t day_number(int year, int month, int day)
{
    int64_t y = year;
    int64_t m = month;
    if (m == 1 || m == 2) {
        y -= 1;
        m += 12;
    }
    return 365 * (y - 1) + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + floor_div(979 * m - 1033, 32) +
           day - 1;
}

bool is_older_than_week(const std::optional<RecordDate>& date, const std::tm& now)
{
    if (!date)
        return true;
    int64_t today = day_number(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    return today - day_number(date->year, date->month, date->day) > 7;
}

std::optional<RecordDate> parse_record_date(const std::string& line)
{
    std::string pieces[3];
    int found = 0;
    std::size_t pos = 0;
    while (found < 3 && pos < line.size()) {
        while (pos < line.size() && (line[pos] == '/' || line[pos] == ' '))
            ++pos;
        if (pos >= line.size())
            break;
        std::size_t start = pos;
        while (pos < line.size() && line[pos] != '/' && line[pos] != ' ')
            ++pos;
        pieces[found++] = line.substr(start, pos - start);
    }
    if (found < 3)
        return std::nullopt;
    return RecordDate{bounded_int(pieces[0]), bounded_int(pieces[1]), bounded_int(pieces[2])};
}

uint8_t group_value(uint8_t color, uint8_t state)
{
    if (color == 99)
        return 99;
    if (state == 0 || state == 99)
        return state;
    // Colours and states outside the table have no code: shown as unknown.
    if (color > 4 || state > 3)
        return 99;
    return static_cast<uint8_t>(3 * color + state);
}

std::string format_time_text(const std::tm& now)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                  now.tm_hour, now.tm_min, now.tm_sec);
    return text;
}

// Lines grow by appending each piece: a literal + std::string temporary makes
// GCC 12 at -O3 warn falsely (-Wrestrict) inside std::string.
std::string format_graph_title(const FacilityNames& names, const std::array<bool, 16>& columns)
{
    std::string line = "# __title_rec__";
    for (int slot = 0; slot < 16; ++slot)
        if (columns[slot]) {
            line += ',';
            line += column_text(names[slot]);
        }
    line += '\n';
    return line;
}

std::string format_group_title(int n, const FacilityNames& names, const std::array<bool, 16>& columns)
{
    static const char* const kSuffix[5] = {"(1st)", "(2nd)", "(3rd)", "(4th)", "(5th)"};
    std::string line = "# __title_rec__";
    if (n >= 1 && n <= 6)
        for (uint8_t slot : graphGroups[n - 1]) {
            if (slot >= 16 || !columns[slot])
                continue;
            std::string name = column_text(names[slot]);
            for (const char* suffix : kSuffix) {
                line += ',';
                line += name;
                line += suffix;
            }
        }
    line += '\n';
    return line;
}

std::string format_graph_record(const std::tm& now, const GraphSnapshot& snap)
{
    std::string line = format_time_text(now);
    for (int slot = 0; slot < 16; ++slot) {
        if (!snap.columns[slot])
            continue;
        line += ',';
        if (snap.condition[slot] != 99)
            line += std::to_string(snap.condition[slot]);
    }
    line += '\n';
    return line;
}

std::string format_group_record(const std::tm& now, int n, const GraphSnapshot& snap)
{
    std::string line = format_time_text(now);
    if (n >= 1 && n <= 6)
        for (uint8_t slot : graphGroups[n - 1]) {
            if (slot >= 16 || !snap.columns[slot])
                continue;
            for (int k = 0; k < 5; ++k) {
                line += ',';
                line += std::to_string(group_value(snap.color[slot][k], snap.light[slot][k]));
            }
        }
    line += '\n';
    return line;
}
