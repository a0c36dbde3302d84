// The lines of the operation graph files, the colour codes of the group files,
// the date and shift options, and local time as the records are written.
#include "accounting/accounting.h"

#include <algorithm>
#include <ctime>

#include "csvlog/opegraph/opegraph.h"

namespace report {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits at text[pos..pos+count) as a number, or -1.
int digits_at(std::string_view text, std::size_t pos, std::size_t count)
{
    // Checked before a character is read, so a text that is too short gives -1 like a non-digit
    // does. parse_line relies on this when it reads its numbers ahead of its length check.
    if (pos + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i]))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int days_in_month(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must already be 1 to 12, since it indexes the table. valid_date tests it first,
    // and its && chain stops before this call otherwise. 2000 and 2024 are leap years, 1900 is
    // not.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool valid_date(const Date& d)
{
    return d.year >= 1970 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= days_in_month(d.year, d.month);
}

// The fields are views into text, so its characters must outlive them. There is always at least
// one field: an empty text gives one empty field, and "1,,2" gives three with the middle one
// empty.
void split_fields(std::string_view text, std::vector<std::string_view>& fields)
{
    // A plain loop: the fields are short, a search call per field costs more.
    fields.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    const char* start = p;
    for (; p != end; ++p)
        if (*p == ',') {
            fields.emplace_back(start, static_cast<std::size_t>(p - start));
            start = p + 1;
        }
    fields.emplace_back(start, static_cast<std::size_t>(end - start));
}

std::tm to_tm(const LocalTime& t, int isdst)
{
    std::tm tm{};
    tm.tm_year = t.date.year - 1900;
    tm.tm_mon = t.date.month - 1;
    tm.tm_mday = t.date.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // With -1 mktime decides itself whether summer time applies; 0 or 1 makes it read the time as
    // standard or summer time.
    tm.tm_isdst = isdst;
    return tm;
}

}  // namespace

std::optional<Date> parse_date_option(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    // A part that is not all digits comes back as -1, which valid_date then rejects.
    Date d{digits_at(text, 0, 4), digits_at(text, 5, 2), digits_at(text, 8, 2)};
    if (!valid_date(d))
        return std::nullopt;
    return d;
}

std::optional<std::vector<int>> parse_shift_option(std::string_view text)
{
    std::vector<int> minutes;
    std::vector<std::string_view> fields;
    split_fields(text, fields);
    for (std::string_view f : fields) {
        if (f.size() != 5 || f[2] != ':')
            return std::nullopt;
        int h = digits_at(f, 0, 2), m = digits_at(f, 3, 2);
        if (h < 0 || h > 23 || m < 0 || m > 59)
            return std::nullopt;
        // Times must rise strictly within the day: "06:00,14:00,22:00" gives 360, 840 and 1320,
        // while a repeated time or "22:00,06:00" is refused.
        if (!minutes.empty() && h * 60 + m <= minutes.back())
            return std::nullopt;
        minutes.push_back(h * 60 + m);
    }
    return minutes;
}

Date add_days(const Date& date, int days)
{
    // Calendar arithmetic at noon UTC, away from any day boundary.
    std::tm tm{};
    tm.tm_year = date.year - 1900;
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day;
    tm.tm_hour = 12;
    // timegm reads the fields as UTC, where each day has 86400 seconds, so local clock changes
    // cannot shift the date. 2024-02-28 plus 2 gives 2024-03-01.
    time_t t = timegm(&tm) + static_cast<time_t>(days) * 86400;
    std::tm out{};
    gmtime_r(&t, &out);
    return Date{out.tm_year + 1900, out.tm_mon + 1, out.tm_mday};
}

int days_between(const Date& from, const Date& to)
{
    return static_cast<int>(day_number(to.year, to.month, to.day) - day_number(from.year, from.month, from.day));
}

int weekday_of(const Date& date)
{
    // 2024-03-31 was a Sunday.
    int n = days_between(Date{2024, 3, 31}, date) % 7;
    // Sunday is 0 and Saturday 6. The remainder is negative for dates before the reference:
    // 2024-03-30 gives -1, which becomes 6.
    return n < 0 ? n + 7 : n;
}

std::string date_text(const Date& date)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

const LocalClock::DayInfo& LocalClock::day_info(const Date& date)
{
    auto it = days_.find(date);
    if (it != days_.end())
        return it->second;
    std::tm a = to_tm(LocalTime{date, 0, 0, 0}, -1);
    // The next midnight comes from the calendar, not from adding 86400, because a day with a clock
    // change may last 23 or 25 hours.
    std::tm b = to_tm(LocalTime{add_days(date, 1), 0, 0, 0}, -1);
    time_t start = std::mktime(&a);
    time_t next = std::mktime(&b);
    std::tm first{}, last{};
    time_t lastSecond = next - 1;
    localtime_r(&start, &first);
    localtime_r(&lastSecond, &last);
    DayInfo info;
    info.start = start;
    // Only a day that starts at 00:00:00, lasts 86400 seconds and has the same offset at both ends
    // lets to_epoch simply add the time of day to the start.
    info.regular = next - start == 86400 && first.tm_gmtoff == last.tm_gmtoff && first.tm_hour == 0 &&
                   first.tm_min == 0 && first.tm_sec == 0;
    return days_.emplace(date, info).first->second;
}

int64_t LocalClock::day_start(const Date& date)
{
    return day_info(date).start;
}

int64_t LocalClock::to_epoch(const LocalTime& t, int64_t notBefore)
{
    const DayInfo& info = day_info(t.date);
    if (info.regular)
        return info.start + int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
    // A day with a change of offset: try the time as standard and as summer
    // time and keep the readings that give the written time back.
    int64_t found[2];
    int count = 0;
    for (int isdst = 0; isdst <= 1; ++isdst) {
        std::tm tm = to_tm(t, isdst);
        time_t e = std::mktime(&tm);
        std::tm back{};
        localtime_r(&e, &back);
        // When clocks go back from 03:00 to 02:00, 02:30 passes with both settings and gives two
        // epochs an hour apart. Away from the repeated hour the wrong setting reads back shifted
        // and is dropped.
        if (back.tm_year == t.date.year - 1900 && back.tm_mon == t.date.month - 1 && back.tm_mday == t.date.day &&
            back.tm_hour == t.hour && back.tm_min == t.minute && back.tm_sec == t.second &&
            (count == 0 || found[0] != e))
            found[count++] = e;
    }
    if (count == 0) {
        // Not a time of this zone (skipped when clocks went forward): as mktime moves it.
        std::tm tm = to_tm(t, -1);
        return std::mktime(&tm);
    }
    // Standard time is tried first but is the later reading of a repeated hour, so the two are put
    // in ascending order for the search below.
    if (count == 2 && found[1] < found[0])
        std::swap(found[0], found[1]);
    // Takes the earliest reading that does not go back behind notBefore. After a record at 02:50
    // summer time, 02:10 is therefore read as standard time. If none qualifies, the last reading
    // is returned although it lies before notBefore.
    for (int i = 0; i < count; ++i)
        if (found[i] >= notBefore)
            return found[i];
    return found[count - 1];
}

LocalTime LocalClock::from_epoch(int64_t epoch)
{
    time_t t = static_cast<time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    return LocalTime{Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The fields point into text, which must stay alive while out is used. out.time is not touched for
// blank and title lines, so it may still hold an earlier line's time; check kind first.
void parse_line(std::string_view text, Line& out)
{
    out.fields.clear();
    out.reason = "";
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.empty()) {
        out.kind = LineKind::Blank;
        return;
    }
    if (text.substr(0, kTitleMark.size()) == kTitleMark) {
        std::string_view rest = text.substr(kTitleMark.size());
        out.kind = LineKind::Title;
        if (rest.empty())
            return;
        // A bare mark leaves no fields, whereas a mark followed by just a comma gives one empty
        // field.
        if (rest[0] == ',') {
            split_fields(rest.substr(1), out.fields);
            return;
        }
        out.kind = LineKind::Damaged;
        out.reason = "title line with text after its mark";
        return;
    }
    // "%04d/%02d/%02d %02d:%02d:%02d", then the values.
    LocalTime& t = out.time;
    t.date = Date{digits_at(text, 0, 4), digits_at(text, 5, 2), digits_at(text, 8, 2)};
    t.hour = digits_at(text, 11, 2);
    t.minute = digits_at(text, 14, 2);
    t.second = digits_at(text, 17, 2);
    // Set ahead of the checks so that each early return below leaves the line marked as damaged.
    out.kind = LineKind::Damaged;
    if (text.size() < 19 || text[4] != '/' || text[7] != '/' || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
        t.date.year < 0 || t.date.month < 0 || t.date.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0) {
        out.reason = "neither a record nor a title line";
        return;
    }
    // A second of 60 is let through, as a leap second is written that way.
    if (!valid_date(t.date) || t.hour > 23 || t.minute > 59 || t.second > 60) {
        out.reason = "record with an impossible time";
        return;
    }
    if (text.size() > 19 && text[19] != ',') {
        out.reason = "record with text after its time";
        return;
    }
    out.kind = LineKind::Record;
    if (text.size() > 19)
        split_fields(text.substr(20), out.fields);
}

std::optional<int> parse_value(std::string_view field)
{
    // An empty field is a valid "no data" value, distinct from nullopt, which means the field is
    // malformed.
    if (field.empty())
        return kNoData;
    if (field.size() > 3)
        return std::nullopt;
    int value = 0;
    for (char c : field) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255)
        return std::nullopt;
    return value;
}

std::optional<LampCode> decode_lamp_code(int code)
{
    if (code == 0)
        return LampCode{};
    if (code < 1 || code > 15)
        return std::nullopt;
    // Codes 1 to 15 run through five groups of three: 7 gives 2 and 1, 15 gives 4 and 3.
    return LampCode{(code - 1) / 3, (code - 1) % 3 + 1};
}

}  // namespace report
