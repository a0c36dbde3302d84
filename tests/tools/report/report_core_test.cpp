// Tests of tidewarden-report's pure core: lines, options, the time accounting
// over chains of files (as a table of cases), percentages, escaping and the CSV.
#include "tools/report/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "csvlog/opegraph/opegraph.h"

namespace {

using namespace report;

// Sets TZ for the life of the object.
class Zone {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be good once the environment changes.
    explicit Zone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // The C library's conversions may go on using the zone read earlier until tzset reads TZ
        // again, so each change of the variable is followed by this call.
        tzset();
    }
    // Puts back the earlier state at the end of the scope, also when an ASSERT leaves the test
    // early, so that one row's zone does not reach the next row or the next test.
    ~Zone()
    {
        // A TZ that was unset has to be unset again. Setting it to an empty string would be a
        // different state, which old_ alone could not tell apart; had_ keeps the difference.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// One input file with its whole contents as text. Neighbours in a list with the same chain number
// are joined into one chain, so a test writes a weekly switch as two entries with the same number.
struct File {
    int chain;  // 0 main, 1..6 group
    const char* text;
};

// The default moment of the report. It lies after every period used here, so a period is cut short
// only in tests that pass their own moment.
constexpr int64_t kFuture = INT64_C(4102444800);  // 2100-01-01

// Runs the files through the accounting (chains in the order given).
struct Accounted {
    LocalClock clock;
    // Kept after the run because the machines' days and shifts are parallel to period.days and
    // period.shifts: index d in one belongs to index d in the other.
    Period period;
    std::vector<Machine> machines;
    // Both counts are copied out of the accounting object, which lives only inside the
    // constructor.
    long damaged = 0;
    std::size_t backwards = 0;
    Accounted(Date from, Date to, const std::vector<File>& files, int64_t now = kFuture,
              const std::vector<int>& shifts = {})
    {
        // The day borders depend on the time zone in force at this point, so a test creates its
        // Zone before its Accounted.
        period = make_period(clock, from, to, shifts, now);
        Accounting a(period, clock);
        // -1 stands for no chain open yet. With an empty list of files no chain is begun, and the
        // check after the loop then ends none.
        int chain = -1;
        for (const File& f : files) {
            // A new chain starts only when the number changes. Files with the same number in a row
            // get begin_file alone, so the last record of one file still holds until the first
            // record of the next.
            if (f.chain != chain) {
                if (chain >= 0)
                    a.end_chain();
                chain = f.chain;
                // Number 0 becomes the main chain; the other numbers are passed on as group chains
                // together with their number, which shows up in names such as "OpeGraph2-3 column
                // 1".
                a.begin_chain(chain == 0 ? Chain::Main : Chain::Group, chain);
            }
            a.begin_file("f");
            std::istringstream in(f.text);
            std::string line;
            // Line numbers start again with each file, and the increment before the call makes the
            // first line number 1.
            long n = 0;
            while (std::getline(in, line))
                a.add_line(line, ++n);
        }
        // The loop closes a chain only when another one follows, so the last one is closed here,
        // before the results are taken.
        if (chain >= 0)
            a.end_chain();
        damaged = a.damaged_count();
        backwards = a.backwards().size();
        machines = a.finish();
    }
    // "NAME DATE v=seconds ... nd=seconds" per machine and day, values rising, no data last.
    std::string summary() const
    {
        std::string s;
        for (const Machine& m : machines)
            for (std::size_t d = 0; d < period.days.size(); ++d) {
                s += m.name + " " + date_text(period.days[d].date);
                for (const auto& [v, secs] : m.days[d])
                    if (v != kNoData) {
                        // Each entry found in the day's map is printed, even one with 0 seconds.
                        // An expected text without "nd=" therefore also says that the day has no
                        // entry for no data at all.
                        s += ' ';
                        s += std::to_string(v);
                        s += '=';
                        s += std::to_string(secs);
                    }
                // Looked up with find because the machine is const here, and a day without missing
                // data may have no such key. The loop above skips the key so that it can be
                // written last, whatever its numeric value.
                auto nd = m.days[d].find(kNoData);
                if (nd != m.days[d].end())
                    s += " nd=" + std::to_string(nd->second);
                s += "\n";
            }
        return s;
    }
};

TEST(ReportLine, ParsesTitlesRecordsAndDamage)
{
    // One line of input with what the parser should make of it. The field count leaves out the
    // leading mark or time: "2024/03/11 06:00:00,2,,100" gives 3 fields, the middle one empty, and
    // a damaged line gives 0.
    struct Row {
        const char* legend;
        std::string text;
        LineKind kind;
        std::size_t fields;
        // clang-format off
    } rows[] = {
        {"title with byte order mark", "\xEF\xBB\xBF# __title_rec__,Press,Lathe", LineKind::Title, 2},
        {"title of a file without columns", "# __title_rec__", LineKind::Title, 0},
        {"title with an empty name", "# __title_rec__,,Lathe", LineKind::Title, 2},
        {"title with text after the mark", "# __title_rec__x,A", LineKind::Damaged, 0},
        {"record", "2024/03/11 06:00:00,2,,100", LineKind::Record, 3},
        {"record without columns", "2024/03/11 06:00:00", LineKind::Record, 0},
        {"record with carriage return", "2024/03/11 06:00:00,2\r", LineKind::Record, 1},
        {"record cut in its time", "2024/03/11 06:0", LineKind::Damaged, 0},
        {"impossible day", "2024/02/30 06:00:00,1", LineKind::Damaged, 0},
        {"impossible hour", "2024/03/11 24:00:00,1", LineKind::Damaged, 0},
        {"text after the time", "2024/03/11 06:00:00x,1", LineKind::Damaged, 0},
        {"other text", "hello", LineKind::Damaged, 0},
        {"empty line", "", LineKind::Blank, 0},
    };
    // clang-format on
    for (const Row& r : rows) {
        // The rows share the same EXPECT lines, so the legend is added to the failure message to
        // tell which row failed.
        SCOPED_TRACE(r.legend);
        // A new Line for each row, so fields left from the row before cannot make a wrong count
        // look right.
        Line line;
        parse_line(r.text, line);
        EXPECT_EQ(line.kind, r.kind);
        EXPECT_EQ(line.fields.size(), r.fields);
    }
    Line line;
    parse_line("2024/03/11 06:07:08,2", line);
    // The parentheses around Date are needed: the preprocessor does not treat braces as grouping,
    // so the commas inside would split the macro's arguments.
    EXPECT_EQ(line.time.date, (Date{2024, 3, 11}));
    // Packs the three parts into one number, 6 * 10000 + 7 * 100 + 8 = 60708. Three different
    // values are used so that a swap of hour, minute and second would be seen.
    EXPECT_EQ(line.time.hour * 10000 + line.time.minute * 100 + line.time.second, 60708);
}

TEST(ReportLine, ValuesAndLampCodes)
{
    // Two kinds of absence are kept apart: an empty field is good input with the value kNoData,
    // while nullopt means the field is refused. The accepted numbers end at 255, and neither a
    // sign nor a leading blank is allowed.
    struct Row {
        const char* legend;
        const char* field;
        std::optional<int> value;
        // clang-format off
    } rows[] = {
        {"empty is no data", "", kNoData}, {"zero", "0", 0},      {"condition 100", "100", 100},
        {"255", "255", 255},               {"256", "256", std::nullopt}, {"sign", "-1", std::nullopt},
        {"blank", " 1", std::nullopt},     {"letters", "x", std::nullopt},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(parse_value(r.field), r.value);
    }
    // The decoder is the inverse of the daemon's encoder for every colour and state.
    for (int color = 0; color <= 4; ++color)
        for (int state = 1; state <= 3; ++state) {
            // Encodes each pair and decodes the result, so the two functions are checked against
            // each other without writing the code numbers down here. Five colours times three
            // states give fifteen codes; the code 0 is looked at separately below.
            auto lc = decode_lamp_code(group_value(static_cast<uint8_t>(color), static_cast<uint8_t>(state)));
            // Stops the test on an empty result, since the next lines dereference it.
            ASSERT_TRUE(lc);
            EXPECT_EQ(lc->color, color);
            EXPECT_EQ(lc->state, state);
        }
    // Code 0 is accepted and has the state 0, which the loop above leaves out. Its colour is not
    // checked.
    EXPECT_EQ(decode_lamp_code(0)->state, 0);
    EXPECT_FALSE(decode_lamp_code(16));
    EXPECT_FALSE(decode_lamp_code(99));  // 99 is no data, not a lamp code
}

TEST(ReportOptions, DatesAndShifts)
{
    // The form is strictly four, two and two digits with hyphens, and the day must exist: 29
    // February is good in 2024, a leap year, but not in 2023. Dates before 1970 are refused, as is
    // text after the day.
    struct DateRow {
        const char* text;
        bool good;
    } dates[] = {{"2024-02-29", true},  {"2023-02-29", false}, {"2024-13-01", false}, {"2024-3-1", false},
                 {"2024/03/01", false}, {"1969-12-31", false}, {"", false},           {"2024-03-01x", false}};
    for (const DateRow& r : dates) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_date_option(r.text).has_value(), r.good);
    }
    // Shift starts become minutes since midnight, so 14:00 is 14 * 60 = 840. They must rise
    // strictly, which refuses both a wrong order and a repeated time, and hours need two digits
    // and end at 23.
    struct ShiftRow {
        const char* text;
        std::vector<int> minutes;  // empty: refused
    } shifts[] = {{"06:00,14:00,22:00", {360, 840, 1320}},
                  {"00:00", {0}},
                  {"14:00,06:00", {}},
                  {"06:00,06:00", {}},
                  {"24:00", {}},
                  {"6:00", {}},
                  {"06:00,", {}}};
    for (const ShiftRow& r : shifts) {
        SCOPED_TRACE(r.text);
        auto parsed = parse_shift_option(r.text);
        // The row's empty vector stands for a refusal, so the comparison is between "has a value"
        // and "something is expected". This works because no accepted option in the table gives an
        // empty list.
        EXPECT_EQ(parsed.has_value(), !r.minutes.empty());
        if (parsed && !r.minutes.empty()) {
            EXPECT_EQ(*parsed, r.minutes);
        }
    }
    // Two days from 28 February 2024 pass over the leap day and reach 1 March; one day back from 1
    // January reaches the year before.
    EXPECT_EQ(add_days(Date{2024, 2, 28}, 2), (Date{2024, 3, 1}));
    EXPECT_EQ(add_days(Date{2024, 1, 1}, -1), (Date{2023, 12, 31}));
    EXPECT_EQ(weekday_of(Date{2024, 3, 11}), 1);  // a Monday
}

TEST(ReportAccounting, TableOfCases)
{
    const Date d11{2024, 3, 11}, d12{2024, 3, 12};
    // One case of the time accounting: the files go in as text and come back as the compact text
    // of Accounted::summary, which shows seconds per value, machine and day.
    struct Row {
        const char* legend;
        // The zone decides how long a day is. For the day with the hour 02 twice, 02:30 is 9000 s
        // after midnight, 02:15 is read as the second pass at 11700 s, and 03:00 is at 14400 s.
        // That gives 2700 s for value 1, 2700 s for value 2 and 75600 s for value 3, out of 90000.
        const char* tz;
        Date from, to;
        std::vector<File> files;
        // In the first row, A has no data until 06:00 (21600 s), then 2 for twelve hours (43200 s)
        // and 3 for six (21600 s). The empty field of B at 06:00 counts as no data too, so B has
        // 18 hours, or 64800 s, without data.
        const char* expected;
        // The row with damaged lines expects 6: a record before any title, one with more fields
        // than the title has columns, a cut time, 30 February, a value that is no number, and a
        // line of other text.
        long damaged = 0;
        // Counts jumps, not late records. In the clock row, 11:00 and 11:30 follow 12:00 and are
        // one jump. They take effect at 12:00, so values 2 and 3 get no time, and value 4 has the
        // 3600 s up to 13:00.
        std::size_t backwards = 0;
        // Comes last so that most rows can leave it out; a row that sets it has to write the two
        // counts before it, even as zeros.
        int64_t now = kFuture;
        // clang-format off
    } rows[] = {
        {"no data before the first record, an empty value is no data",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A,B\n2024/03/11 06:00:00,2,\n2024/03/11 18:00:00,3,5\n"}},
         "A 2024-03-11 2=43200 3=21600 nd=21600\nB 2024-03-11 5=21600 nd=64800\n"},
        {"a value emptied later: no data from then on",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 06:00:00,2\n2024/03/11 12:00:00,\n"}},
         "A 2024-03-11 2=21600 nd=64800\n"},
        {"a title line in the middle of a file renames the column",
         "UTC", d11, d11,
         {{0, "# __title_rec__,Press\n2024/03/11 00:00:00,1\n# __title_rec__,Press new\n2024/03/11 12:00:00,2\n"}},
         "Press 2024-03-11 1=43200 nd=43200\nPress new 2024-03-11 2=43200 nd=43200\n"},
        {"a title line alone changes nothing until the next record",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 06:00:00,1\n# __title_rec__,A,B\n2024/03/11 20:00:00,1,4\n"}},
         "A 2024-03-11 1=64800 nd=21600\nB 2024-03-11 4=14400 nd=72000\n"},
        {"a record before the period holds into it",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/10 20:00:00,2\n"}},
         "A 2024-03-11 2=86400\n"},
        {"files joined across a weekly switch: the gap belongs to the old record",
         "UTC", d11, d11,
         {{0, "\xEF\xBB\xBF# __title_rec__,A\n2024/03/11 08:00:00,2\n"},
          {0, "\xEF\xBB\xBF# __title_rec__,A\n2024/03/11 20:00:00,3\n"}},
         "A 2024-03-11 2=43200 3=14400 nd=28800\n"},
        {"a monitoring change drops column B: B has no data from the new file's first record",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A,B\n2024/03/11 06:00:00,1,2\n"},
          {0, "# __title_rec__,A\n2024/03/11 12:00:00,1\n"}},
         "A 2024-03-11 1=64800 nd=21600\nB 2024-03-11 2=21600 nd=64800\n"},
        {"the last record holds to the period's end",
         "UTC", d11, d12,
         {{0, "# __title_rec__,A\n2024/03/11 12:00:00,4\n"}},
         "A 2024-03-11 4=43200 nd=43200\nA 2024-03-12 4=86400\n"},
        {"... or to the moment of the report, when that is earlier: the day in progress ends there",
         "UTC", d11, d12,
         {{0, "# __title_rec__,A\n2024/03/11 12:00:00,4\n"}},
         "A 2024-03-11 4=43200 nd=43200\nA 2024-03-12 4=21600\n", 0, 0,
         INT64_C(1710223200) /* 2024-03-12 06:00 UTC */},
        {"a clock set back: records kept in file order, said once",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 10:00:00,1\n2024/03/11 12:00:00,2\n2024/03/11 11:00:00,3\n"
              "2024/03/11 11:30:00,4\n2024/03/11 13:00:00,5\n"}},
         "A 2024-03-11 1=7200 4=3600 5=39600 nd=36000\n", 0, 1},
        {"daylight saving begins: a day of 23 hours",
         "Europe/Berlin", {2024, 3, 31}, {2024, 3, 31},
         {{0, "# __title_rec__,A\n2024/03/31 01:00:00,1\n2024/03/31 03:30:00,2\n"}},
         "A 2024-03-31 1=5400 2=73800 nd=3600\n"},
        {"daylight saving ends: a day of 25 hours, the hour 02 twice in file order",
         "Europe/Berlin", {2024, 10, 27}, {2024, 10, 27},
         {{0, "# __title_rec__,A\n2024/10/27 02:30:00,1\n2024/10/27 02:15:00,2\n2024/10/27 03:00:00,3\n"}},
         "A 2024-10-27 1=2700 2=2700 3=75600 nd=9000\n"},
        {"a record in the repeated hour read in winter time after one in summer time",
         "Europe/Berlin", {2024, 10, 27}, {2024, 10, 27},
         {{0, "# __title_rec__,A\n2024/10/27 01:30:00,1\n2024/10/27 02:30:00,2\n2024/10/27 02:40:00,3\n"
              "2024/10/27 02:20:00,4\n"}},
         "A 2024-10-27 1=3600 2=600 3=2400 4=78000 nd=5400\n"},
        {"damaged lines are skipped and counted",
         "UTC", d11, d11,
         {{0, "2024/03/11 01:00:00,1\n# __title_rec__,A\n2024/03/11 05:00:00,1,2\n2024/03/11 06:0\n"
              "2024/02/30 06:00:00,1\n2024/03/11 06:00:00,x\nhello\n2024/03/11 12:00:00,7\n"}},
         "A 2024-03-11 7=43200 nd=43200\n", 6},
        {"the same name twice in one title line: the second by its position",
         "UTC", d11, d11,
         {{0, "# __title_rec__,Press,,Press\n2024/03/11 12:00:00,1,2,3\n"}},
         "Press 2024-03-11 1=43200 nd=43200\ncolumn 2 2024-03-11 2=43200 nd=43200\n"
         "Press (column 3) 2024-03-11 3=43200 nd=43200\n"},
        {"a machine that left before the period is not shown",
         "UTC", d12, d12,
         {{0, "# __title_rec__,A,B\n2024/03/11 06:00:00,1,2\n# __title_rec__,A\n2024/03/11 07:00:00,1\n"}},
         "A 2024-03-12 1=86400\n"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // Must stand before the run, which works out the day borders and record times in this
        // zone. It is destroyed at the end of the row, after the run.
        Zone zone(r.tz);
        Accounted run(r.from, r.to, r.files, r.now);
        EXPECT_EQ(run.summary(), r.expected);
        EXPECT_EQ(run.damaged, r.damaged);
        EXPECT_EQ(run.backwards, r.backwards);
        // Every day of every machine adds up to the day's length.
        for (const Machine& m : run.machines)
            for (std::size_t d = 0; d < run.period.days.size(); ++d) {
                // A second check that does not depend on the expected texts: no second of a day
                // may be lost or counted twice, whatever values it is shared among.
                int64_t sum = 0;
                for (const auto& [v, s] : m.days[d])
                    sum += s;
                // The length comes from the period and not from a fixed 86400: it is 82800 for the
                // day of 23 hours and 90000 for the day of 25. For a day in progress the end is
                // the report's moment, so 21600 in the row that ends at 06:00.
                EXPECT_EQ(sum, run.period.days[d].end - run.period.days[d].start) << m.name;
            }
    }
}

TEST(ReportAccounting, LampStripsFromGroupFiles)
{
    Zone zone("UTC");
    // A group file names five columns per machine, "A(1st)" to "A(5th)", and the part before the
    // bracket ties them to A of the main file. Chain 3 leaves that part empty and so makes a
    // machine of its own. Chain 4 has two columns instead of five, which makes its title damaged.
    Accounted run({2024, 3, 11}, {2024, 3, 11},
                  {{0, "# __title_rec__,A\n2024/03/11 06:00:00,2\n"},
                   {2,
                    "# __title_rec__,A(1st),A(2nd),A(3rd),A(4th),A(5th)\n2024/03/11 06:00:00,1,0,8,99,15\n"
                    "2024/03/11 12:00:00,0,0,0,0,0\n"},
                   {3, "# __title_rec__,(1st),(2nd),(3rd),(4th),(5th)\n2024/03/11 06:00:00,4,4,4,4,4\n"},
                   {4, "# __title_rec__,B(1st),B(2nd)\n2024/03/11 06:00:00,4,4\n"}});
    ASSERT_EQ(run.machines.size(), 2u);  // B's title is damaged, so B has no columns
    // Segments carry epoch seconds, so the expected borders are built from the period's start. In
    // UTC an hour of the day is plainly that many times 3600.
    const int64_t t6 = run.period.start + 6 * 3600, t12 = run.period.start + 12 * 3600, end = run.period.end;
    // Turns segments into text so that two lists can be compared as strings and a failure prints
    // the borders and values.
    auto text = [](const std::vector<Segment>& v) {
        std::string s;
        for (const Segment& g : v)
            s += std::to_string(g.start) + "-" + std::to_string(g.end) + ":" + std::to_string(g.value) + " ";
        return s;
    };
    // Renders the expected segments in the same way. The call's parentheses also keep the commas
    // of the braced list from splitting the arguments of EXPECT_EQ.
    auto seg = [&](std::vector<Segment> v) { return text(v); };
    const Machine& a = run.machines[0];
    EXPECT_EQ(text(a.lamps[0]), seg({{t6, t12, 1}, {t12, end, 0}}));
    // The lamp is 0 at 06:00 and again at 12:00. Equal neighbours are joined, so one segment is
    // expected and not two.
    EXPECT_EQ(text(a.lamps[1]), seg({{t6, end, 0}}));
    EXPECT_EQ(text(a.lamps[2]), seg({{t6, t12, 8}, {t12, end, 0}}));
    EXPECT_EQ(text(a.lamps[3]), seg({{t12, end, 0}}));  // 99: no data until 12:00
    EXPECT_EQ(text(a.lamps[4]), seg({{t6, t12, 15}, {t12, end, 0}}));
    // The condition comes from the main file alone and is not split at 12:00, where only the group
    // file has a record.
    EXPECT_EQ(text(a.condition), seg({{t6, end, 2}}));
    EXPECT_EQ(run.machines[1].name, "OpeGraph2-3 column 1");  // a group column without a name
    EXPECT_EQ(text(run.machines[1].lamps[0]), seg({{t6, end, 4}}));
    // The one damaged line is the title of chain 4. The record that follows it is not counted as a
    // second one.
    EXPECT_EQ(run.damaged, 1);
}

TEST(ReportAccounting, ShiftsOnADayOfTwentyFiveHours)
{
    Zone zone("Europe/Berlin");
    // Shifts start at 06:00, 14:00 and 22:00. The first record lies an hour before the period, so
    // value 1 already holds at midnight and no shift has missing data.
    Accounted run({2024, 10, 27}, {2024, 10, 27},
                  {{0, "# __title_rec__,A\n2024/10/26 23:00:00,1\n2024/10/27 10:00:00,2\n"}}, kFuture,
                  {360, 840, 1320});
    // The loop below indexes four spans, so a different number has to end the test here. Three
    // shifts on one day give four spans, because the night shift is met twice: its tail in the
    // morning and its beginning at 22:00.
    ASSERT_EQ(run.period.shifts.size(), 4u);
    struct Row {
        const char* legend;
        // The date on which the shift begins, which is why the span from midnight to 06:00 carries
        // the 26th although it lies in the 27th.
        Date date;
        // Position in the list of shift starts, counted from 0, so 2 is the one from 22:00.
        int shift;
        // Real seconds: midnight to 06:00 is seven hours here, 7 * 3600 = 25200, because the hour
        // 02 passes twice. The shift from 22:00 keeps only the two hours up to the period's end,
        // 7200.
        int64_t length;
        const char* values;
        // clang-format off
    } rows[] = {
        {"the night shift of the day before, from midnight (with the hour twice)", {2024, 10, 26}, 2, 25200,
         "1=25200"},
        {"early shift", {2024, 10, 27}, 0, 28800, "1=14400 2=14400"},
        {"late shift", {2024, 10, 27}, 1, 28800, "2=28800"},
        {"night shift, cut at the period's end", {2024, 10, 27}, 2, 7200, "2=7200"},
    };
    // clang-format on
    for (std::size_t i = 0; i < 4; ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.legend);
        const Span& s = run.period.shifts[i];
        EXPECT_EQ(s.date, r.date);
        EXPECT_EQ(s.shift, r.shift);
        EXPECT_EQ(s.end - s.start, r.length);
        std::string values;
        // The machine's shift list runs parallel to the period's spans, so the same index is used
        // for both.
        for (const auto& [v, secs] : run.machines[0].shifts[i]) {
            if (!values.empty())
                values += ' ';
            values += std::to_string(v);
            values += '=';
            values += std::to_string(secs);
        }
        EXPECT_EQ(values, r.values);
    }
}

TEST(ReportRender, TenthsOfPercentAddUp)
{
    // Shares are rounded down to tenths of a percent, and the missing tenths go to the largest
    // remainders, so each row adds up to 1000. For 55800 and 30600 of 86400 the exact shares are
    // 645.83 and 354.17; 645 + 354 is one short, and the first has the larger remainder, giving
    // 646 and 354.
    struct Row {
        const char* legend;
        std::vector<int64_t> seconds;
        int64_t total;
        std::vector<int> tenths;
        // clang-format off
    } rows[] = {
        {"halves", {43200, 43200}, 86400, {500, 500}},
        {"thirds: the first remainder gets the last tenth", {1, 1, 1}, 3, {334, 333, 333}},
        {"largest remainder first", {55800, 30600}, 86400, {646, 354}},
        {"23-hour day", {3600, 79200}, 82800, {43, 957}},
        {"a sliver rounds to 0.0", {1, 86399}, 86400, {0, 1000}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(tenths_of_percent(r.seconds, r.total), r.tenths);
    }
}

TEST(ReportRender, EscapesNamesFromFiles)
{
    struct Row {
        const char* legend;
        // Some literals are written in two pieces because a hexadecimal escape takes in every hex
        // digit that follows: "\xBCd" would be read as one escape, while "\xBC" "d" is a byte and
        // a letter. The expected \xEF\xBF\xBD is the replacement character U+FFFD, put in once for
        // each bad byte.
        std::string text, html;
        // clang-format off
    } rows[] = {
        {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"attribute breakers", "A & B \"q\" 'x'", "A &amp; B &quot;q&quot; &#39;x&#39;"},
        {"UTF-8 stays", "Presse S\xC3\xBC" "d", "Presse S\xC3\xBC" "d"},
        {"a stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"a control character", std::string("a\x01" "b"), "a\xEF\xBF\xBD" "b"},
        {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a cut sequence at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(escape_html(r.text), r.html);
    }
    // A field is quoted only when it needs to be. A comma calls for quotes around the field, and a
    // quote inside it is doubled as well.
    EXPECT_EQ(csv_field("Press 1"), "Press 1");
    EXPECT_EQ(csv_field("Press, line 1"), "\"Press, line 1\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(ReportRender, CsvCellsThatASpreadsheetWouldRun)
{
    // An apostrophe goes in front when the first character is one a spreadsheet may take as the
    // start of a formula. It is added before the quoting, so it stands inside the quotes: "=A1,B1"
    // has a comma and becomes "'=A1,B1" with quotes around it. The same sign later in the name
    // changes nothing.
    struct Row {
        const char* legend;
        std::string text, cell;
        // clang-format off
    } rows[] = {
        {"a formula", "=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        {"a plus", "+1+1", "'+1+1"},
        {"a minus", "-2+3", "'-2+3"},
        {"an at sign", "@SUM(1)", "'@SUM(1)"},
        {"a tab", "\t=1", "'\t=1"},
        {"a carriage return, quoted as well", "\r=1", "\"'\r=1\""},
        {"a formula with a comma, quoted", "=A1,B1", "\"'=A1,B1\""},
        {"such a sign inside a name stays", "Press =1 - 2", "Press =1 - 2"},
        {"empty", "", ""},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(csv_field(r.text), r.cell);
    }
}

TEST(ReportRender, CsvOfAKnownInputRowForRow)
{
    Zone zone("Europe/Berlin");
    // The period holds a normal day and the day of 23 hours. Value 3 of the first machine runs
    // from 12:00 on the 30th to 08:30 on the 31st, which is 7.5 real hours after midnight because
    // an hour is skipped: 27000 s of 82800, or 32.6 percent.
    Accounted run({2024, 3, 30}, {2024, 3, 31},
                  {{0,
                    "\xEF\xBB\xBF# __title_rec__,Press line 1,Lathe,Mill 3\n2024/03/30 06:00:00,2,100,\n"
                    "2024/03/30 12:00:00,3,2,\n2024/03/31 08:30:00,0,,7\n"}});
    Legend legend;
    // Value 7 is left out on purpose of the comparison: its row keeps the number and has an empty
    // name. The name with a comma has to come out quoted.
    legend.names = {{0, "Alarm"}, {2, "Running"}, {3, "Waiting, idle"}, {100, "Stopped"}};
    std::ostringstream out;
    write_csv(out, run.period, run.machines, legend);
    // Compares the whole output, so the order is fixed too: by day, then by machine in column
    // order, then by rising value. Time without data comes last, with both condition and name
    // empty.
    EXPECT_EQ(out.str(),
              "date,facility,condition,name,seconds,percent\n"
              "2024-03-30,Press line 1,2,Running,21600,25.0\n"
              "2024-03-30,Press line 1,3,\"Waiting, idle\",43200,50.0\n"
              "2024-03-30,Press line 1,,,21600,25.0\n"
              "2024-03-30,Lathe,2,Running,43200,50.0\n"
              "2024-03-30,Lathe,100,Stopped,21600,25.0\n"
              "2024-03-30,Lathe,,,21600,25.0\n"
              "2024-03-30,Mill 3,,,86400,100.0\n"
              "2024-03-31,Press line 1,0,Alarm,55800,67.4\n"
              "2024-03-31,Press line 1,3,\"Waiting, idle\",27000,32.6\n"
              "2024-03-31,Lathe,2,Running,27000,32.6\n"
              "2024-03-31,Lathe,,,55800,67.4\n"
              "2024-03-31,Mill 3,7,,55800,67.4\n"
              "2024-03-31,Mill 3,,,27000,32.6\n");
}

TEST(ReportRender, PageIsSelfContainedAndEscaped)
{
    Zone zone("UTC");
    // The machine's name is markup in both the main and the group file, so it passes through the
    // accounting and the matching of lamp columns before it is written. The one shift start makes
    // the page include its part about shifts.
    Accounted run({2024, 3, 11}, {2024, 3, 11},
                  {{0, "# __title_rec__,<script>alert(1)</script>\n2024/03/11 06:00:00,3\n"},
                   {1,
                    "# __title_rec__,<script>alert(1)</script>(1st),<script>alert(1)</script>(2nd),"
                    "<script>alert(1)</script>(3rd),<script>alert(1)</script>(4th),<script>alert(1)</script>(5th)\n"
                    "2024/03/11 06:00:00,5,0,0,0,0\n"}},
                  kFuture, {360});
    Legend legend;
    legend.names = {{3, "<img src=x onerror=alert(1)>"}};
    legend.colors = {{3, "#FFFF00"}};
    // Makes condition 3 blink, so that its bar is filled with a striped pattern and not with the
    // plain colour, which the check for cb0 relies on.
    legend.blinking = {{3, true}};
    ReportInfo info;
    info.generated = "2024-03-12 08:00";
    // Closes a quoted attribute and then opens a tag, so the name would break out if it were
    // written unescaped in either place.
    info.files = {"OpeGraph.csv\"><b>"};
    info.unreadable = {"OpeGraph2-1.csv<b>"};
    std::ostringstream out;
    write_html(out, run.period, run.machines, legend, info);
    std::string page = out.str();
    // Markup and references that must not appear anywhere in the page, neither from the writer nor
    // from the names. The attributes are listed with their opening quote because the condition's
    // name, once escaped, still holds the plain text src=x, which is allowed.
    for (const char* banned : {"<script", "<img", "<b>", "http:", "https:", "src=\"", "href=\"", "@import",
                               "@font-face", "<link", "<iframe", "<object"}) {
        SCOPED_TRACE(banned);
        EXPECT_EQ(page.find(banned), std::string::npos);
    }
    // A url( may only point to a pattern inside the page itself, so every one found must go on
    // with "#". The search starts again one character further on, and a failure prints the first
    // 20 characters of the place.
    for (std::size_t at = page.find("url("); at != std::string::npos; at = page.find("url(", at + 1))
        EXPECT_EQ(page.compare(at, 5, "url(#"), 0) << page.substr(at, 20);
    EXPECT_NE(page.find("<h2>&lt;script&gt;alert(1)&lt;/script&gt;</h2>"), std::string::npos);
    EXPECT_NE(page.find("3 &lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(page.find("fill=\"url(#cb0)\""), std::string::npos);  // a blinking condition: striped
    EXPECT_NE(page.find("fill=\"url(#l1s)\""), std::string::npos);  // lamp code 5: yellow, slow blinking
    EXPECT_NE(page.find("Utilisation per shift"), std::string::npos);
    EXPECT_NE(page.find("Could not be read: OpeGraph2-1.csv&lt;b&gt;"), std::string::npos);
}

// --- Classes and key figures --------------------------------------------------------

// The sample's colours: 0 red, 2 and 5 green, 3 and 4 yellow, 6 blue, 7 white; 100 has none.
Legend sample_legend()
{
    Legend legend;
    legend.names = {{0, "Alarm"},        {2, "Running"},     {3, "Waiting"}, {4, "Setup"},
                    {5, "Running slow"}, {6, "Maintenance"}, {7, "Manual"},  {100, "Stopped"}};
    // Condition 100 is missing here, and 9 is missing from both maps, which lets the tests tell
    // "all lamps off" from a condition that has no colour.
    legend.colors = {{0, "#FF3000"}, {2, "#00E000"}, {3, "#FFFF00"}, {4, "#FFFF00"},
                     {5, "#00E000"}, {6, "#20AAFF"}, {7, "#FFFFFF"}};
    return legend;
}

TEST(ReportClasses, ByColourAndByOption)
{
    // Colours are judged by their hue and not compared with a fixed list, so amber counts as
    // yellow, and the three-digit form and small letters are read too. Colours without one of the
    // four hues, and texts that are no colour, give OtherColour. The text with a leading blank has
    // seven characters like a good one, so its length alone does not refuse it.
    struct Row {
        const char* legend;
        const char* colour;
        Rule rule;
        // clang-format off
    } rows[] = {
        {"the daemon's red", "#FF3000", Rule::Red},       {"the daemon's yellow", "#FFFF00", Rule::Yellow},
        {"the daemon's green", "#00E000", Rule::Green},   {"the daemon's blue", "#20AAFF", Rule::Blue},
        {"a plain green", "#00ff00", Rule::Green},        {"short form red", "#F00", Rule::Red},
        {"amber is yellow", "#FFA500", Rule::Yellow},     {"white", "#FFFFFF", Rule::OtherColour},
        {"grey", "#808080", Rule::OtherColour},           {"black", "#000000", Rule::OtherColour},
        {"violet", "#A070D0", Rule::OtherColour},         {"a blank before the colour", " #FF300", Rule::OtherColour},
        {"not hexadecimal", "#GG0000", Rule::OtherColour},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(colour_rule(r.colour), r.rule);
    }
    Legend legend = sample_legend();
    // Without options the class follows from the legend's colour and from a few special
    // conditions.
    Classes c = make_classes(legend, {});
    // Expects both the class and the reason shown to the reader. The two kinds of missing data, 99
    // and kNoData, share a class but keep different reasons.
    struct ClassRow {
        const char* legend;
        int condition;
        Class cls;
        const char* rule;
        // clang-format off
    } classes[] = {
        {"green runs", 2, Class::Running, "green (#00E000)"},
        {"blue is planned", 6, Class::Planned, "blue (#20AAFF)"},
        {"all lamps off is planned", 100, Class::Planned, "all lamps off"},
        {"red is unplanned", 0, Class::Unplanned, "red (#FF3000)"},
        {"yellow is unplanned", 4, Class::Unplanned, "yellow (#FFFF00)"},
        {"another colour is unplanned", 7, Class::Unplanned, "another colour (#FFFFFF)"},
        {"no colour is unplanned", 9, Class::Unplanned, "no colour in the state assignment"},
        {"a silent transmitter is no data", 99, Class::NoData, "a silent transmitter"},
        {"no record is no data", kNoData, Class::NoData, "no record"},
    };
    // clang-format on
    for (const ClassRow& r : classes) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(c(r.condition), r.cls);
        EXPECT_EQ(rule_text(c, legend, r.condition), r.rule);
    }
    // The daemon's messages give all lamps off its grey: the plant's legend carries it.
    struct AllOffRow {
        const char* colour;
        Class cls;
        const char* rule;
    } allOff[] = {{"#D0D0D0", Class::Planned, "all lamps off"},
                  {"#d0d0d0", Class::Planned, "all lamps off"},
                  {"#D0D0D1", Class::Unplanned, "another colour (#D0D0D1)"},
                  {"#FF3000", Class::Unplanned, "red (#FF3000)"}};
    for (const AllOffRow& r : allOff) {
        SCOPED_TRACE(r.colour);
        Legend withGrey = legend;
        // Works on a copy, so each row changes only the colour of 100. The grey must match exactly
        // apart from the case of its letters: #D0D0D1 is already another colour and makes the
        // condition unplanned, and a red given to 100 counts as red.
        withGrey.colors[100] = r.colour;
        Classes g = make_classes(withGrey, {});
        EXPECT_EQ(g(100), r.cls);
        EXPECT_EQ(rule_text(g, withGrey, 100), r.rule);
    }
    // The three lists are the conditions for running, planned and unplanned, in this order. They
    // override the colour: 0 is red and would be unplanned, but here it is planned.
    Classes o = make_classes(legend, ClassOptions{{7}, {4, 0}, {100}});
    EXPECT_EQ(o(7), Class::Running);
    EXPECT_EQ(o(4), Class::Planned);
    EXPECT_EQ(o(0), Class::Planned);
    EXPECT_EQ(o(100), Class::Unplanned);
    // When an option decided the class, the reason names that option and not the colour.
    EXPECT_EQ(rule_text(o, legend, 4), "--planned");
    EXPECT_EQ(o(2), Class::Running);  // the others keep their colour's class

    // Numbers from 0 to 255 with single commas between them. One bad element refuses the whole
    // text; no part of the list is kept.
    struct ListRow {
        const char* text;
        std::optional<std::vector<int>> list;
    } lists[] = {{"4", std::vector<int>{4}}, {"4,6,255", std::vector<int>{4, 6, 255}},
                 {"", std::nullopt},         {"4,", std::nullopt},
                 {"x", std::nullopt},        {"-4", std::nullopt},
                 {"256", std::nullopt},      {"4;6", std::nullopt},
                 {" 4", std::nullopt}};
    for (const ListRow& r : lists) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_condition_list(r.text), r.list);
    }
    // Whole seconds without sign or unit. The largest accepted value in the table is 31622400,
    // which is 366 * 86400, the length of a leap year; 999999999 is refused.
    struct SecondsRow {
        const char* text;
        std::optional<int64_t> seconds;
    } seconds[] = {{"0", 0},
                   {"300", 300},
                   {"-5", std::nullopt},
                   {"", std::nullopt},
                   {"5s", std::nullopt},
                   {"999999999", std::nullopt},
                   {"31622400", 31622400}};
    for (const SecondsRow& r : seconds) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_seconds_option(r.text), r.seconds);
    }
}

// "run pl un nd av stops mttr mtbf | longest: start+seconds/condition ..." of machine A.
std::string figures_text(const Accounted& run, const ClassOptions& options, int64_t minStop)
{
    Legend legend = sample_legend();
    Classes classes = make_classes(legend, options);
    for (const Machine& m : run.machines) {
        if (m.name != "A")
            continue;
        // The total covers the whole period, while f.days has the same figures day by day.
        MachineFigures f = machine_figures(run.period, m, classes, minStop);
        const Figures& t = f.total;
        // Availability is running time over running plus unplanned time, in tenths of a percent:
        // 165600 of 172800 gives 958. Planned time and time without data stay out of it. A figure
        // that cannot be formed is -1.
        std::string s = std::to_string(t.running) + " " + std::to_string(t.planned) + " " +
                        std::to_string(t.unplanned) + " " + std::to_string(t.nodata) +
                        " av=" + std::to_string(availability_tenths(t)) + " stops=" + std::to_string(t.stops) +
                        " mttr=" + std::to_string(mttr_seconds(t)) + " mtbf=" + std::to_string(mtbf_seconds(t)) + " |";
        for (const Stop& st : f.longest) {
            // Stop times are shown in local time, so the test's Zone must still be alive when this
            // runs.
            LocalTime lt = LocalClock::from_epoch(st.start);
            char text[64];
            // The cast is there because int64_t is not the same basic type on every platform,
            // while %lld needs a long long.
            std::snprintf(text, sizeof text, " %02d.%02d:%02d+%lld/%d", lt.date.day, lt.hour, lt.minute,
                          static_cast<long long>(st.seconds), st.condition);
            s += text;
        }
        s += " | day stops";
        for (const Figures& d : f.days)
            s += " " + std::to_string(d.stops);
        return s;
    }
    // Gives a readable mismatch in the caller's comparison when the machine is missing.
    return "no machine A";
}

TEST(ReportFigures, EpisodesAndKeyFiguresTableOfCases)
{
    const Date d10{2024, 3, 10}, d11{2024, 3, 11}, d12{2024, 3, 12};
    // One case of stops and key figures. A stop is a run of unplanned time: a change between
    // unplanned conditions or a silence inside does not end it, while running or planned time
    // does.
    struct Row {
        const char* legend;
        const char* tz;
        Date from, to;
        std::vector<File> files;
        // In the row with silence inside a stop, the unplanned pieces are 3600 + 3600 + 1800 =
        // 9000 s, and the 5400 s of silence count as no data. It is one stop of 9000 s, and
        // availability is 72000 / 81000, or 889 tenths.
        const char* expected;
        ClassOptions options = {};
        // The limit itself still counts. With 900, the stop of 14:59 (899 s) is left out and the
        // one of 15:00 is kept. Unplanned time is still 1799 s, but MTTR is 900, from the counted
        // stop alone.
        int64_t minStop = 0;
        int64_t now = kFuture;
        // clang-format off
    } rows[] = {
        {"a stop across midnight is one stop, counted on the day it begins",
         "UTC", d11, d12,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/11 23:00:00,0\n2024/03/12 01:00:00,2\n"}},
         "165600 0 7200 0 av=958 stops=1 mttr=7200 mtbf=165600 | 11.23:00+7200/0 | day stops 1 0"},
        {"a stop across a weekly switch: the new file's title and first record go on with it",
         "UTC", d10, d11,
         {{0, "# __title_rec__,A\n2024/03/10 00:00:00,2\n2024/03/10 23:30:00,0\n"},
          {0, "# __title_rec__,A\n2024/03/11 00:00:00,0\n2024/03/11 00:30:00,2\n"}},
         "169200 0 3600 0 av=979 stops=1 mttr=3600 mtbf=169200 | 10.23:30+3600/0 | day stops 1 0"},
        {"two unplanned conditions back to back: one stop, named by the longer",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/11 08:00:00,0\n2024/03/11 08:20:00,3\n"
              "2024/03/11 09:00:00,2\n"}},
         "82800 0 3600 0 av=958 stops=1 mttr=3600 mtbf=82800 | 11.08:00+3600/3 | day stops 1"},
        {"a planned stop between two unplanned ones: two stops",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/11 08:00:00,0\n2024/03/11 09:00:00,6\n"
              "2024/03/11 10:00:00,3\n2024/03/11 12:00:00,2\n"}},
         "72000 3600 10800 0 av=870 stops=2 mttr=5400 mtbf=36000 | 11.10:00+7200/3 11.08:00+3600/0 | day stops 2"},
        {"a stop shorter than --min-stop is not a stop, but its time is unplanned",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/11 08:00:00,0\n2024/03/11 08:14:59,2\n"
              "2024/03/11 10:00:00,3\n2024/03/11 10:15:00,2\n"}},
         "84601 0 1799 0 av=979 stops=1 mttr=900 mtbf=84601 | 11.10:00+900/3 | day stops 1", {}, 900},
        {"silence in the middle of a stop: one stop, the silence is no data",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/11 08:00:00,0\n2024/03/11 09:00:00,99\n"
              "2024/03/11 10:00:00,0\n2024/03/11 11:00:00,\n2024/03/11 11:30:00,0\n2024/03/11 12:00:00,2\n"}},
         "72000 0 9000 5400 av=889 stops=1 mttr=9000 mtbf=72000 | 11.08:00+9000/0 | day stops 1"},
        {"silence between a stop and running: the stop ends with its last unplanned moment",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/11 08:00:00,0\n2024/03/11 09:00:00,99\n"
              "2024/03/11 10:00:00,2\n2024/03/11 11:00:00,0\n2024/03/11 12:00:00,2\n"}},
         "75600 0 7200 3600 av=913 stops=2 mttr=3600 mtbf=37800 | 11.08:00+3600/0 11.11:00+3600/0 | day stops 2"},
        {"seven stops: the five longest, longest first, equals in time order",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/11 01:00:00,0\n2024/03/11 01:01:00,2\n"
              "2024/03/11 02:00:00,0\n2024/03/11 02:02:00,2\n2024/03/11 03:00:00,0\n2024/03/11 03:06:00,2\n"
              "2024/03/11 04:00:00,0\n2024/03/11 04:03:00,2\n2024/03/11 05:00:00,0\n2024/03/11 05:04:00,2\n"
              "2024/03/11 06:00:00,0\n2024/03/11 06:05:00,2\n2024/03/11 07:00:00,3\n2024/03/11 07:06:00,2\n"}},
         "84780 0 1620 0 av=981 stops=7 mttr=231 mtbf=12111 | 11.03:00+360/0 11.07:00+360/3 11.06:00+300/0 "
         "11.05:00+240/0 11.04:00+180/0 | day stops 7"},
        {"a machine that never runs: availability 0.0, MTBF empty",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/10 12:00:00,0\n"}},
         "0 0 86400 0 av=0 stops=1 mttr=86400 mtbf=-1 | 11.00:00+86400/0 | day stops 1"},
        {"a period with no planned production time: availability, MTTR and MTBF empty",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,6\n2024/03/11 12:00:00,100\n2024/03/11 18:00:00,99\n"}},
         "0 64800 0 21600 av=-1 stops=0 mttr=-1 mtbf=-1 | | day stops 0"},
        {"a daylight-saving day of 23 hours: a stop over the skipped hour lasts its real time",
         "Europe/Berlin", {2024, 3, 31}, {2024, 3, 31},
         {{0, "# __title_rec__,A\n2024/03/31 00:00:00,2\n2024/03/31 01:00:00,0\n2024/03/31 04:00:00,2\n"}},
         "75600 0 7200 0 av=913 stops=1 mttr=7200 mtbf=75600 | 31.01:00+7200/0 | day stops 1"},
        {"the period's edges cut a stop: one stop each, with the time inside",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/10 20:00:00,0\n2024/03/11 02:00:00,2\n2024/03/11 22:00:00,3\n"}},
         "72000 0 14400 0 av=833 stops=2 mttr=7200 mtbf=36000 | 11.00:00+7200/0 11.22:00+7200/3 | day stops 2"},
        {"the day in progress ends at the report's moment: a stop until then",
         "UTC", d11, d12,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,2\n2024/03/12 08:00:00,3\n"}},
         "115200 0 7200 0 av=941 stops=1 mttr=7200 mtbf=115200 | 12.08:00+7200/3 | day stops 0 1",
         {}, 0, INT64_C(1710237600) /* 2024-03-12 10:00 UTC */},
        {"classes given by option: Setup planned, Manual running, Stopped unplanned",
         "UTC", d11, d11,
         {{0, "# __title_rec__,A\n2024/03/11 00:00:00,4\n2024/03/11 06:00:00,7\n2024/03/11 12:00:00,100\n"
              "2024/03/11 18:00:00,2\n"}},
         "43200 21600 21600 0 av=667 stops=1 mttr=21600 mtbf=43200 | 11.12:00+21600/100 | day stops 1",
         ClassOptions{{7}, {4}, {100}}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // Needed by both the run and figures_text, which turns the start of each stop back into
        // local time.
        Zone zone(r.tz);
        Accounted run(r.from, r.to, r.files, r.now);
        EXPECT_EQ(figures_text(run, r.options, r.minStop), r.expected);
        // The classes share out the period (up to the report's moment) exactly.
        for (const Machine& m : run.machines) {
            // Computed again for each machine in the row, as the text above covers only the one
            // named A. The sum is compared with period.until and not with the end of the last
            // calendar day, so it also holds when the report is made during the period.
            MachineFigures f = machine_figures(run.period, m, make_classes(sample_legend(), r.options), r.minStop);
            EXPECT_EQ(f.total.running + f.total.planned + f.total.unplanned + f.total.nodata,
                      run.period.until - run.period.start);
        }
    }
}

TEST(ReportFigures, KpiCsvOfAKnownInputRowForRow)
{
    Zone zone("UTC");
    // For the first machine, running time is 6 + 5 + 11.5 hours = 81000 s, and the alarm and the
    // wait give 3600 + 1800 = 5400 s in 2 stops. That makes an availability of 93.75, written as
    // 93.8, an MTTR of 2700 and an MTBF of 40500.
    Accounted run({2024, 3, 11}, {2024, 3, 11},
                  {{0,
                    "# __title_rec__,=cmd|calc,Press 2,Idle 3\n2024/03/11 00:00:00,2,6,\n"
                    "2024/03/11 06:00:00,0,0,\n2024/03/11 07:00:00,2,2,\n2024/03/11 12:00:00,3,2,\n"
                    "2024/03/11 12:30:00,2,2,\n"}});
    Legend legend = sample_legend();
    Classes classes = make_classes(legend, {});
    // One entry per machine in the same order, because the writer gets the machines and their
    // figures as two parallel lists.
    std::vector<MachineFigures> f;
    for (const Machine& m : run.machines)
        f.push_back(machine_figures(run.period, m, classes, 0));
    std::ostringstream out;
    write_kpi_csv(out, run.machines, f);
    // The third machine has no data all day: its stops are 0, but availability, MTTR and MTBF are
    // empty cells and not zeros. The first name begins with "=", so it gets the same leading
    // apostrophe as in the other CSV.
    EXPECT_EQ(out.str(),
              "facility,running_s,planned_s,unplanned_s,nodata_s,availability,stops,mttr_s,mtbf_s\n"
              "'=cmd|calc,81000,0,5400,0,93.8,2,2700,40500\n"
              "Press 2,61200,21600,3600,0,94.4,1,3600,61200\n"
              "Idle 3,0,0,0,86400,,0,,\n");
}

TEST(ReportRender, DayInProgressEndsAtTheReportsMoment)
{
    Zone zone("UTC");
    // Made on 2024-03-12 at 10:00: the bar of that day is drawn to 10:00
    // (600 minutes of 1440) and marked there; the tables count 10 hours.
    Accounted run({2024, 3, 11}, {2024, 3, 13}, {{0, "# __title_rec__,A\n2024/03/11 12:00:00,2\n"}},
                  INT64_C(1710237600));
    ASSERT_EQ(run.period.days.size(), 2u);  // the 13th has not begun
    Legend legend = sample_legend();
    ReportInfo info;
    std::ostringstream out;
    write_html(out, run.period, run.machines, legend, info);
    std::string page = out.str();
    EXPECT_NE(page.find("<br>to 10:00</div><svg viewBox=\"0 0 1440 60\""), std::string::npos);
    // The strip for no data is drawn first, and the condition is laid over it. Both must stop at
    // 600, or the hours still to come would look like recorded or missing time.
    EXPECT_NE(page.find("<rect width=\"600\" height=\"28\" fill=\"url(#nd)\"/><rect x=\"0\" y=\"0\" width=\"600\""),
              std::string::npos);
    // The mark at the report's moment is a line over the full height of 60, at the same minute at
    // which the bar ends.
    EXPECT_NE(page.find("<path d=\"M600 0V60\" stroke=\"#1A1A1A\""), std::string::npos);
    EXPECT_NE(page.find("<td>Tue 2024-03-12</td><td>10:00</td>"), std::string::npos);  // running 10 of 10 hours
    EXPECT_EQ(page.find("Wed 2024-03-13"), std::string::npos);
}

TEST(ReportFigures, PerShiftAStopCountsInTheShiftItBegins)
{
    Zone zone("UTC");
    // Shifts 06-14, 14-22, 22-06: an alarm 13:00-15:00 crosses the border at 14:00.
    Accounted run({2024, 3, 11}, {2024, 3, 11},
                  {{0,
                    "# __title_rec__,A\n2024/03/11 06:00:00,2\n2024/03/11 13:00:00,0\n2024/03/11 15:00:00,2\n"
                    "2024/03/11 22:00:00,100\n"}},
                  kFuture, {360, 840, 1320});
    ASSERT_EQ(run.machines.size(), 1u);
    // Figures per shift come from the same call as the totals; f.shifts runs parallel to
    // period.shifts.
    MachineFigures f = machine_figures(run.period, run.machines[0], make_classes(sample_legend(), {}), 0);
    std::string text;
    for (std::size_t i = 0; i < f.shifts.size(); ++i) {
        const Figures& s = f.shifts[i];
        text += date_text(run.period.shifts[i].date) + "/" + std::to_string(run.period.shifts[i].shift) + " run " +
                std::to_string(s.running) + " un " + std::to_string(s.unplanned) + " pl " + std::to_string(s.planned) +
                " nd " + std::to_string(s.nodata) + " stops " + std::to_string(s.stops) + " av " +
                std::to_string(availability_tenths(s)) + "\n";
    }
    // The alarm's time is split at 14:00, 3600 s to each shift, but the stop is counted in the
    // first one only. Both shifts have 25200 of 28800 s running, which is 875 tenths. The second
    // shows unplanned time with 0 stops, and the two spans without production time show -1.
    EXPECT_EQ(text,
              "2024-03-10/2 run 0 un 0 pl 0 nd 21600 stops 0 av -1\n"
              "2024-03-11/0 run 25200 un 3600 pl 0 nd 0 stops 1 av 875\n"
              "2024-03-11/1 run 25200 un 3600 pl 0 nd 0 stops 0 av 875\n"
              "2024-03-11/2 run 0 un 0 pl 7200 nd 0 stops 0 av -1\n");
}

}  // namespace
