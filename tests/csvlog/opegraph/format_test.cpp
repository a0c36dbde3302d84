// Tests of the pure CSV rules: switching setting and time, day numbers,
// record dates, colour codes, and the title and record lines.
#include "csvlog/opegraph/opegraph.h"

#include <gtest/gtest.h>

#include "csvlog/csvlog_test_util.h"

namespace {

using csvlog_test::at;

// Calls the rules that need no files with fixed input and compares the results with literal
// values, mostly from tables whose legend names the failing case. The pieces build on one another:
// a parsed setting is what the switch time check takes, a parsed record date is what the age check
// takes, and the colour codes reappear in the group record lines. The value 99 stands for "no
// value" throughout the graph tests, and empty_snapshot supplies a starting point filled with it.
TEST(SwitchSetting, ParsesLikeTheControllerWritesIt)
{
    struct Row {
        const char* legend;
        const char* line;
        int weekday, hour, minute;
        // clang-format off
    } rows[] = {
        {"Wednesday 12:30", "3,12,30\n", 3, 12, 30},
        {"weekday only: Tuesday 00:00", "2", 2, 0, 0},
        {"weekday and hour", "4,7\r\n", 4, 7, 0},
        {"runs of commas count as one", "5,,,6,,9", 5, 6, 9},
        {"leading comma skipped", ",6,1,2", 6, 1, 2},
        {"blanks and sign as atoi reads them", " 1, +2,  3x", 1, 2, 3},
        {"weekday 7 is kept (never matches)", "7,0,0", 7, 0, 0},
        {"low 8 bits of large numbers", "257,280,-1", 1, 24, 255},
        {"field without digits gives 0", "abc,5,5", 0, 5, 5},
        {"empty line: defaults", "\n", 1, 0, 0},
        {"empty text: defaults", "", 1, 0, 0},
        {"extra fields ignored", "1,2,3,4", 1, 2, 3},
    };
    // clang-format on
    for (const Row& r : rows) {
        SwitchSetting s = parse_switch_setting(r.line);
        // Only a line without any field falls back to weekday 1. A field that is present but has
        // no digits counts as 0, so "abc,5,5" gives weekday 0.
        EXPECT_EQ(s.weekday, r.weekday) << r.legend;
        // Numbers keep their low 8 bits: 280 is 256 + 24 and gives 24, and -1 gives 255.
        EXPECT_EQ(s.hour, r.hour) << r.legend;
        EXPECT_EQ(s.minute, r.minute) << r.legend;
    }
}

// A switch needs the present time to match the setting and the previous call to have had another
// minute number. Only the minute is compared with the previous call: from 23:00:05 to 00:00:20
// both are 0, so nothing switches, whereas 23:59:58 before it does.
TEST(SwitchTime, FirstCallWithinTheSwitchingMinuteOnly)
{
    SwitchSetting wed{3, 12, 30};
    SwitchSetting mon{1, 0, 0};
    // tm_wday runs from 0 to 6 and tm_hour from 0 to 23, so weekday 7 here and hour 24 below can
    // be stored but match no time.
    SwitchSetting never{7, 0, 0};
    SwitchSetting hour24{1, 24, 0};
    // 2019-07-03 is a Wednesday, 2019-07-01 a Monday, 2019-06-30 a Sunday.
    std::tm wed1229 = at(2019, 7, 3, 12, 29, 59);
    std::tm wed1230 = at(2019, 7, 3, 12, 30, 0);
    std::tm wed1230b = at(2019, 7, 3, 12, 30, 40);
    std::tm wed1231 = at(2019, 7, 3, 12, 31, 0);
    std::tm sun2300 = at(2019, 6, 30, 23, 0, 5);
    std::tm sun2359 = at(2019, 6, 30, 23, 59, 58);
    std::tm mon0000 = at(2019, 7, 1, 0, 0, 20);
    std::tm mon0000b = at(2019, 7, 1, 0, 0, 40);
    struct Row {
        const char* legend;
        SwitchSetting setting;
        std::tm now;
        // Points at the local times above; nullptr means there was no previous call.
        const std::tm* last;
        bool expected;
        // clang-format off
    } rows[] = {
        {"first call in the minute switches", wed, wed1230, &wed1229, true},
        {"later call in the same minute does not", wed, wed1230b, &wed1230, false},
        {"the minute after does not", wed, wed1231, &wed1230b, false},
        {"no previous call never switches", wed, wed1230, nullptr, false},
        {"Sunday 23:59 to Monday 00:00 switches", mon, mon0000, &sun2359, true},
        {"same minute number an hour earlier: no switch", mon, mon0000, &sun2300, false},
        {"second Monday record does not switch again", mon, mon0000b, &mon0000, false},
        {"weekday 7 never", never, mon0000, &sun2359, false},
        {"hour 24 never", hour24, mon0000, &sun2359, false},
        {"wrong weekday", mon, wed1230, &wed1229, false},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(switch_time_matches(r.setting, r.now, r.last), r.expected) << r.legend;
}

TEST(DayNumber, CountsCalendarDays)
{
    struct Row {
        const char* legend;
        int y1, m1, d1, y2, m2, d2;
        // Second date minus first. Only differences are checked, so the day the count starts from
        // is left open.
        int64_t days;
        // clang-format off
    } rows[] = {
        {"across a year end", 2019, 12, 28, 2020, 1, 4, 7},
        {"across February of a leap year", 2020, 2, 27, 2020, 3, 1, 3},
        {"across February of a common year", 2019, 2, 27, 2019, 3, 1, 2},
        {"century not leap", 2100, 2, 28, 2100, 3, 1, 1},
        {"400 years leap", 2000, 2, 28, 2000, 3, 1, 2},
        {"a whole year", 2019, 7, 1, 2020, 7, 1, 366},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(day_number(r.y2, r.m2, r.d2) - day_number(r.y1, r.m1, r.d1), r.days) << r.legend;
}

// The limit is more than seven days, counted in calendar days. On 4 January, 28 December is 7 days
// back and still recent, 27 December is 8 and old. A future date gives a negative difference and
// must not count as old, while a missing date must.
TEST(OlderThanWeek, EightDaysIsOldSevenIsNot)
{
    std::tm now = at(2020, 1, 4, 10, 0, 0);
    struct Row {
        const char* legend;
        std::optional<RecordDate> date;
        bool old;
        // clang-format off
    } rows[] = {
        {"8 days across the year end", RecordDate{2019, 12, 27}, true},
        {"7 days across the year end", RecordDate{2019, 12, 28}, false},
        {"today", RecordDate{2020, 1, 4}, false},
        {"a date in the future", RecordDate{2020, 2, 1}, false},
        {"no date counts as far past", std::nullopt, true},
        {"year 0 from an unreadable record", RecordDate{0, 0, 0}, true},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(is_older_than_week(r.date, now), r.old) << r.legend;
}

// The first three pieces between slashes and blanks become year, month and day, and the time and
// values after them are ignored. Separators in front are skipped, so "/ 2019/7/1" does not give an
// empty year. Fewer than three pieces give no date at all.
TEST(RecordDate, SplitsAtSlashAndBlank)
{
    struct Row {
        const char* legend;
        const char* line;
        bool found;
        int y, m, d;
        // clang-format off
    } rows[] = {
        {"main record", "2019/07/01 08:30:05,3,,100\n", true, 2019, 7, 1},
        {"leading separators skipped", "/ 2019/7/1", true, 2019, 7, 1},
        {"two pieces only", "2019/07\n", false, 0, 0, 0},
        {"empty line", "\n", false, 0, 0, 0},
        {"huge numbers saturate", "99999999999999/1/1", true, 1000000000, 1, 1},
    };
    // clang-format on
    for (const Row& r : rows) {
        auto date = parse_record_date(r.line);
        // Stops at a mismatch; for the rows without a date the expected 0, 0, 0 are fillers that
        // are not compared.
        ASSERT_EQ(date.has_value(), r.found) << r.legend;
        if (date) {
            // An oversized year is held at 1000000000 and so stays within int instead of
            // overflowing.
            EXPECT_EQ(date->year, r.y) << r.legend;
            EXPECT_EQ(date->month, r.m) << r.legend;
            EXPECT_EQ(date->day, r.d) << r.legend;
        }
    }
}

// For colours 0 to 4 and states 1 to 3 the code is colour * 3 + state: green slow blinking is 2 *
// 3 + 2 = 8, and the highest is 4 * 3 + 3 = 15. State 0 gives 0 for a colour in use, but an unused
// colour wins over it and gives 99, as does anything outside the table.
TEST(GroupValue, ColourCodesByColourAndManner)
{
    struct Row {
        const char* legend;
        uint8_t color, state, value;
        // clang-format off
    } rows[] = {
        {"red slow blinking", 0, 2, 2},     {"yellow on", 1, 1, 4},
        {"green slow blinking", 2, 2, 8},   {"blue fast blinking", 3, 3, 12},
        {"other colour on", 4, 1, 13},      {"other colour fast", 4, 3, 15},
        {"off stays 0", 2, 0, 0},           {"no state yet stays 99", 2, 99, 99},
        {"entry not in use", 99, 1, 99},    {"entry not in use, off", 99, 0, 99},
        {"colour out of table", 7, 1, 99},  {"state out of table", 1, 5, 99},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(group_value(r.color, r.state), r.value) << r.legend;
}

// Marks every condition, light and colour as having no value. The column flags are not touched
// here, and the expected lines below rely on them starting out false.
GraphSnapshot empty_snapshot()
{
    GraphSnapshot snap;
    snap.condition.fill(99);
    for (auto& row : snap.light)
        row.fill(99);
    for (auto& row : snap.color)
        row.fill(99);
    return snap;
}

TEST(GraphLines, TitlesWithAndWithoutNames)
{
    FacilityNames names;
    names[1] = "Press 1";
    names[4] = "Lathe";
    std::array<bool, 16> columns{};
    // Slot 3 has columns but no name, so it must still take its place in the title; otherwise the
    // titles would no longer line up with the record fields.
    columns[1] = columns[3] = columns[4] = true;
    struct Row {
        const char* legend;
        int file;
        const char* line;
        // clang-format off
    } rows[] = {
        {"main: named, unnamed, named", 0, "# __title_rec__,Press 1,,Lathe\n"},
        {"group 1: one named slot", 1, "# __title_rec__,Press 1(1st),Press 1(2nd),Press 1(3rd),Press 1(4th),Press 1(5th)\n"},
        {"group 2: unnamed slot 3 then named slot 4", 2,
         "# __title_rec__,(1st),(2nd),(3rd),(4th),(5th),Lathe(1st),Lathe(2nd),Lathe(3rd),Lathe(4th),Lathe(5th)\n"},
        {"group 6: no slot with columns", 6, "# __title_rec__\n"},
    };
    // clang-format on
    for (const Row& r : rows) {
        // File 0 has a formatter of its own with one title per slot; the group formatter writes
        // five per slot, (1st) to (5th), for the slots of its group, which for group 2 are 3 and
        // 4.
        std::string line =
            r.file == 0 ? format_graph_title(names, columns) : format_group_title(r.file, names, columns);
        EXPECT_EQ(line, r.line) << r.legend;
    }
    names[4] = "Bad\nname";
    EXPECT_EQ(format_graph_title(names, columns), "# __title_rec__,Press 1,,Bad name\n")
        << "a line break in a name must not split the title line";
}

TEST(GraphLines, MainRecordShowsEmptyFieldFor99)
{
    GraphSnapshot snap = empty_snapshot();
    snap.columns[2] = snap.columns[5] = snap.columns[15] = true;
    snap.condition[2] = 3;
    snap.condition[5] = 99;
    // 255 is written out as it is; of the values here only 99 becomes an empty field.
    snap.condition[15] = 255;
    snap.condition[7] = 4;  // no columns: not shown
    std::tm now = at(2019, 7, 1, 8, 30, 5);
    EXPECT_EQ(format_graph_record(now, snap), "2019/07/01 08:30:05,3,,255\n");
    snap.columns.fill(false);
    // No comma may follow the time when there are no fields.
    EXPECT_EQ(format_graph_record(now, snap), "2019/07/01 08:30:05\n") << "no slot with columns: the time alone";
}

TEST(GraphLines, GroupRecordWithColourCodes)
{
    GraphSnapshot snap = empty_snapshot();
    snap.columns[4] = true;
    snap.color[4] = {2, 0, 1, 99, 99};
    // Paired with the colours above this gives 2 * 3 + 2 = 8, 0 * 3 + 1 = 1, then 0 for off, and
    // 99 twice for the unused colours, whatever their light state is.
    snap.light[4] = {2, 1, 0, 3, 0};
    std::tm now = at(2019, 7, 1, 8, 30, 5);
    EXPECT_EQ(format_group_record(now, 2, snap), "2019/07/01 08:30:05,8,1,0,99,99\n");
    snap.columns[3] = true;  // slot 3 before slot 4, still no values
    // Unlike the main record, the group record writes 99 as a number, so a slot without values
    // still fills its five fields and keeps slot 4 in its place.
    EXPECT_EQ(format_group_record(now, 2, snap), "2019/07/01 08:30:05,99,99,99,99,99,8,1,0,99,99\n");
}

}  // namespace
