// The plant's figures from day summaries against the same figures computed
// from every machine's whole time line: a table of steps on one store, each
// asked twice (the first makes the missing summaries, the second reads them).
// As in the service, the steps write through one connection in transactions
// (the intake's) and the figures are asked through another (the pages').
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "support/test_support.h"
#include "tools/plant/plant.h"

namespace {

using namespace plant;
using report::Date;

// The days around the end of summer time in Berlin: 2026-10-25 has 25 hours.
class BerlinTime {
public:
    // Must run before the first call of at(), which reads the zone in force. The old value is
    // copied into a string first, because setenv may invalidate the pointer getenv returned.
    BerlinTime()
    {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_)
            old_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    // Puts back what the constructor found, so tests run later in the same process see their own
    // zone. The tzset is needed for the C library to take up the change.
    ~BerlinTime()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore TZ when it ends, while the original still counts on Berlin time.
    BerlinTime(const BerlinTime&) = delete;
    BerlinTime& operator=(const BerlinTime&) = delete;

private:
    // Tells an unset TZ from one set to an empty string; old_ is empty in both cases.
    bool had_ = false;
    std::string old_;
};

// Berlin wall clock time in October 2026 as epoch seconds, right only while a BerlinTime lives.
// Noon on the 24th is 10:00 UTC and noon on the 25th is 11:00 UTC, so at(25, 12) - at(24, 12) is
// 90000 seconds, not 86400.
int64_t at(int day, int hour, int minute = 0)
{
    report::LocalClock clock;
    return clock.to_epoch(report::LocalTime{Date{2026, 10, day}, hour, minute, 0}, INT64_MIN);
}

// Takes t in seconds but stores milliseconds, 250 past the full second, so figures in whole
// seconds have to cope with event times that are not.
StoredEvent event(const std::string& controller, int slot, const std::string& facility, int64_t seq, int64_t t,
                  int condition)
{
    StoredEvent e;
    e.controller = controller;
    e.slot = slot;
    e.facility = facility;
    e.seq = seq;
    e.tsMs = t * 1000 + 250;
    e.condition = condition;
    return e;
}

// seed() saves the first four in the store's legend; kSilent gets no entry there.
constexpr int kAlarm = 0, kRunning = 2, kWaiting = 3, kSetup = 4, kSilent = 99;

// The state the first step starts from. The Lathe's alarm of the 21st at 23:00 runs over midnight
// and falls silent from 01:00 to 02:00 on the 22nd, so a period starting on the 22nd begins inside
// a stop.
void seed(Store& store)
{
    store.save_condition(kAlarm, "Alarm", "#FF3000");
    store.save_condition(kRunning, "Running", "#00E000");
    store.save_condition(kWaiting, "Waiting", "#FFFF00");
    store.save_condition(kSetup, "Setup", "#20AAFF");
    // Lathe: live events only.
    const std::vector<std::pair<int64_t, int>> lathe = {
        {at(21, 8), kRunning}, {at(21, 23), kAlarm},      {at(22, 1), kSilent},    {at(22, 2), kWaiting},
        {at(22, 4), kRunning}, {at(22, 23, 30), kSilent}, {at(23, 0, 30), kAlarm}, {at(23, 6), kSetup},
        {at(24, 22), kAlarm},  {at(25, 2, 30), kWaiting}, {at(25, 12), kRunning},  {at(26, 9), kAlarm},
    };
    // The Lathe's twelve events take 1 to 12. The steps rely on this: 13 and 14 are new events,
    // while 3 is already taken and stands for the duplicate.
    int64_t seq = 1;
    for (const auto& [t, c] : lathe)
        store.insert_event(event("c1", 0, "Lathe", seq++, t, c));
    // Mill: its SD card's history, then live events from 23 October 10:00.
    store.replace_history(
        "c2", "Mill", at(20, 0), at(23, 10),
        {{at(20, 0), at(21, 6), kRunning}, {at(21, 6), at(22, 3), kAlarm}, {at(22, 3), at(23, 10), kSetup}}, {});
    // Starts at the very second the imported history ends, so the two sources meet without a gap
    // or an overlap.
    store.insert_event(event("c2", 3, "Mill", 1, at(23, 10), kRunning));
    store.insert_event(event("c2", 3, "Mill", 2, at(24, 1), kAlarm));
    store.insert_event(event("c2", 3, "Mill", 3, at(24, 5), kRunning));
    // Drill: one change, then none for four days.
    store.insert_event(event("c5", 1, "Drill", 1, at(20, 10), kRunning));
    // The 21st to the 23rd hold no Drill event, so their figures rest on the one of the 20th at
    // 10:00. The last step prunes with a limit of 12:00 that day, which is later than that event.
    store.insert_event(event("c5", 1, "Drill", 2, at(24, 10), kAlarm));
}

// The action changes the store, then the figures for from to to are asked with these options.
// Steps are not independent: each sees the rows and the summaries left by those before it, so
// moving one changes what the later ones test.
struct Step {
    const char* legend;
    std::function<void(Store&)> action;
    FigureOptions options;
    Date from, to;
};

FigureOptions with_classes(std::vector<int> running)
{
    FigureOptions o;
    o.classes.running = std::move(running);
    return o;
}

// The values lie 480 minutes apart, also from the last round to the first, so they divide a
// 1440-minute day evenly.
FigureOptions with_shifts()
{
    FigureOptions o;
    o.shiftMinutes = {360, 840, 1320};
    return o;
}

// Compares row by row by position, so the order of the machines must agree too. The size is
// asserted first because the loop indexes both lists; that assertion leaves only this function,
// and the calling test goes on.
void expect_same(const std::vector<Kpi>& summed, const std::vector<Kpi>& whole, const std::string& what)
{
    ASSERT_EQ(summed.size(), whole.size()) << what;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const report::Figures &a = summed[i].figures, &b = whole[i].figures;
        std::string row = what + ": " + whole[i].controller + " " + whole[i].facility;
        EXPECT_EQ(summed[i].controller, whole[i].controller) << row;
        EXPECT_EQ(summed[i].facility, whole[i].facility) << row;
        EXPECT_EQ(a.running, b.running) << row;
        EXPECT_EQ(a.planned, b.planned) << row;
        EXPECT_EQ(a.unplanned, b.unplanned) << row;
        EXPECT_EQ(a.nodata, b.nodata) << row;
        EXPECT_EQ(a.stops, b.stops) << row;
        EXPECT_EQ(a.stopSeconds, b.stopSeconds) << row;
    }
}

// Counts over a connection of its own, so it sees what is committed to the file, whatever a Store
// may hold in memory. The condition goes into the SQL text as it is; "1" matches each row. A
// failed query gives -1, which fails both the "> 0" and the "== 0" check of the caller.
int64_t summary_rows(const std::string& path, const std::string& where = "1")
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM summaries WHERE " + where).c_str(), -1, &s, nullptr);
    int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

TEST(PlantSummaries, EqualTheWholeTimeLine)
{
    // Declared first so that it is destroyed last: at() is used from here to the last step.
    BerlinTime berlin;
    tw_test::TempRoot root;
    std::string path = root.path("/plant.db"), why;
    auto writer = Store::open(path, why);
    ASSERT_TRUE(writer) << why;
    auto store = Store::open(path, why);
    ASSERT_TRUE(store) << why;
    seed(*writer);
    Board board;
    // Noon on the 26th: the Lathe's last event at 09:00 is past, and the day is unfinished.
    const int64_t nowMs = at(26, 12) * 1000;
    const Date d21{2026, 10, 21}, d22{2026, 10, 22}, d23{2026, 10, 23}, d25{2026, 10, 25}, d26{2026, 10, 26};
    auto none = [](Store&) {};
    const Step steps[] = {
        {"a stop across midnight and the period's start, silence inside a stop, a 25-hour day, a day in progress",
         none,
         {},
         d22,
         d26},
        {"a late event inside a summarised day (a stop in a setup)",
         [](Store& s) { s.insert_event(event("c1", 0, "Lathe", 13, at(23, 12), kAlarm)); },
         {},
         d22,
         d26},
        {"a late event that ends a stop a summarised day carried on",
         [](Store& s) { s.insert_event(event("c1", 0, "Lathe", 14, at(22, 1, 30), kRunning)); },
         {},
         d21,
         d26},
        {"a duplicate of a stored event",
         [](Store& s) { s.insert_event(event("c1", 0, "Lathe", 3, at(24, 12), 0)); },
         {},
         d22,
         d26},
        {"an import over summarised days",
         [](Store& s) {
             // Same machine and range as the import in seed(), other content: the alarm now starts
             // on the 21st at 00:00 instead of 06:00 and lasts until the 23rd at 10:00, with no
             // setup. Summaries kept from the earlier steps would give the old figures.
             s.replace_history("c2", "Mill", at(20, 0), at(23, 10),
                               {{at(20, 0), at(21, 0), kRunning}, {at(21, 0), at(23, 10), kAlarm}}, {});
         },
         {},
         d21,
         d26},
        {"a period that begins inside a stop", none, {}, d25, d26},
        {"other configured classes", none, with_classes({kSetup}), d22, d26},
        {"another legend", [](Store& s) { s.save_condition(kWaiting, "Waiting", "#20AAFF"); }, {}, d22, d26},
        {"shifts asked for", none, with_shifts(), d21, d26},
        {"imported history that overlaps itself, asked from before the overlap",
         [](Store& s) {
             s.replace_history("c4", "Press", at(20, 0), at(23, 0), {{at(20, 0), at(22, 12), kRunning}}, {});
             // Begins twelve hours before the first import's interval ends, so from 00:00 to 12:00
             // on the 22nd the Press is both running and in alarm.
             s.replace_history("c4", "Press", at(22, 0), at(24, 0),
                               {{at(22, 0), at(23, 12), kAlarm}, {at(23, 12), at(24, 0), kRunning}}, {});
         },
         {},
         d21,
         d25},
        {"imported history that overlaps itself, asked from after the overlap", none, {}, d23, d25},
        {"old events pruned: what was in force until a machine's next event is gone",
         [](Store& s) { s.prune(at(20, 12) * 1000); },
         {},
         d21,
         d26},
    };
    for (const Step& step : steps) {
        // The commit has to come before any figure is asked, since the other connection sees
        // committed rows only.
        ASSERT_TRUE(writer->begin());
        step.action(*writer);
        ASSERT_TRUE(writer->commit());
        // Keeps the step's classes and shifts and turns off only the summaries, so a difference
        // can come from nothing else.
        FigureOptions whole = step.options;
        whole.daySummaries = false;
        std::vector<Kpi> expected = plant_kpi(*store, board, whole, step.from, step.to, nowMs);
        std::vector<ParetoItem> expectedPareto = plant_pareto(*store, board, whole, step.from, step.to, nowMs);
        for (const char* pass : {"made", "read"}) {
            std::string what = std::string(step.legend) + " (summaries " + pass + ")";
            expect_same(plant_kpi(*store, board, step.options, step.from, step.to, nowMs), expected, what);
            std::vector<ParetoItem> pareto = plant_pareto(*store, board, step.options, step.from, step.to, nowMs);
            ASSERT_EQ(pareto.size(), expectedPareto.size()) << what;
            for (std::size_t i = 0; i < pareto.size(); ++i) {
                EXPECT_EQ(pareto[i].condition, expectedPareto[i].condition) << what;
                EXPECT_EQ(pareto[i].seconds, expectedPareto[i].seconds) << what;
            }
        }
        // Without this the comparison would also pass if no summary were ever stored. It counts
        // the whole table, including rows left from earlier steps.
        EXPECT_GT(summary_rows(path), 0) << step.legend;
        // A summary of the 26th would end at midnight, after now, and later events of that day
        // would make it wrong.
        EXPECT_EQ(summary_rows(path, "end > " + std::to_string(nowMs / 1000)), 0) << "the day in progress kept";
    }
}

// The pure combination: a stop carried over midnight is one stop, a silent
// day between keeps it open, running time closes it.
TEST(PlantSummaries, DaysCombined)
{
    report::Legend legend;
    legend.colors = {{0, "#FF3000"}, {2, "#00E000"}};
    report::Classes classes = report::make_classes(legend, {});
    // Builds a full day of 86400 seconds, alarm for the given part and running for the rest.
    // Stops, opening state and carry are set by hand and not derived from the seconds.
    auto day = [](int64_t stops, bool opens, StopCarry carry, int64_t alarm) {
        DaySummary d;
        d.seconds = {{0, alarm}, {2, 86400 - alarm}};
        d.stops = stops;
        d.opensUnplanned = opens;
        d.carry = carry;
        return d;
    };
    DaySummary silent;
    silent.seconds = {{report::kNoData, 86400}};
    // The silent-day row shows the sum: 1 + 2 stops, less one because the last day opens inside
    // the stop the first left open, gives 2. In the row after it the first day's carry is closed,
    // so nothing is taken off 1 + 1.
    struct Row {
        const char* legend;
        std::vector<DaySummary> days;
        int64_t stops;
    } rows[] = {
        {"one day, two stops", {day(2, false, StopCarry::Closed, 600)}, 2},
        {"a stop over midnight", {day(1, false, StopCarry::Open, 60), day(1, true, StopCarry::Closed, 60)}, 1},
        {"the first day opens inside a stop: it begins at the period's start",
         {day(1, true, StopCarry::Closed, 60)},
         1},
        {"a silent day inside a stop",
         {day(1, false, StopCarry::Open, 60), silent, day(2, true, StopCarry::Open, 60)},
         2},
        {"running time before midnight closes it",
         {day(1, false, StopCarry::Closed, 60), day(1, true, StopCarry::Closed, 60)},
         2},
    };
    for (const Row& r : rows) {
        report::Seconds unplanned;
        report::Figures f = combine_days(r.days, classes, &unplanned);
        EXPECT_EQ(f.stops, r.stops) << r.legend;
        // Condition 0 is the only source of unplanned time here, so three ways of reaching it must
        // agree: 120 seconds for the stop over midnight.
        EXPECT_EQ(f.stopSeconds, f.unplanned) << r.legend;
        EXPECT_EQ(unplanned[0], f.unplanned) << r.legend;
    }
}

// A store of an older schema keeps its rows; the migration finds where its
// imported history overlaps itself.
TEST(PlantSummaries, OlderStoreMigrated)
{
    tw_test::TempRoot root;
    std::string path = root.path("/plant.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE history(controller TEXT NOT NULL, facility TEXT NOT NULL, start INTEGER NOT "
                           "NULL, end INTEGER NOT NULL, condition INTEGER NOT NULL, PRIMARY KEY(controller, facility, "
                           "start)) WITHOUT ROWID; INSERT INTO history VALUES('c1','Lathe',100,200,2);"
                           "INSERT INTO history VALUES('c1','Lathe',150,300,0);"
                           "INSERT INTO history VALUES('c1','Lathe',300,400,2);"
                           "INSERT INTO history VALUES('c2','Mill',100,200,2);PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before Store::open so that no second connection is in the way of the migration.
    sqlite3_close(db);
    std::string why;
    auto store = Store::open(path, why);
    ASSERT_TRUE(store) << why;
    EXPECT_EQ(store->history("c1", "Lathe", 0, 1000).size(), 3u);
    auto overlaps = store->history_overlaps();
    ASSERT_EQ(overlaps.size(), 1u);
    // The intervals 100-200 and 150-300 share 150 to 200, and the end of that stretch is what is
    // kept. The one from 300 only touches its neighbour and does not count. The extra parentheses
    // keep the macro from splitting at the comma in the braces.
    EXPECT_EQ((overlaps[{"c1", "Lathe"}]), 200);
}

}  // namespace
