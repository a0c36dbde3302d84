// The plant's figures: each machine's time line from the store (the history
// imported from its controller's SD card up to its first live event, the live
// events from then on) through the same accounting as tidewarden-report.
// A complete day of a machine is summed up once and kept in the store (see
// summary.cpp); a period adds up its days' summaries, making those still
// missing on the way, and the day in progress from the events.
#include "tools/plant/plant.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <syslog.h>

#include "tools/report/report.h"

namespace plant {
namespace {

using report::Change;

struct MachineKey {
    std::string controller;
    int slot = -1;
    std::string facility;
};

// Every machine the store or the board knows; imported machines whose
// facility no slot of their controller carries keep slot -1.
std::vector<MachineKey> all_machines(Store& store, const Board& board)
{
    std::map<std::pair<std::string, int>, std::string> known = store.machines();
    for (const MachineState& m : board.machines())
        known[{m.controller, m.slot}] = m.facility;
    std::vector<MachineKey> out;
    std::set<std::pair<std::string, std::string>> named;
    for (const auto& [key, facility] : known) {
        out.push_back(MachineKey{key.first, key.second, facility});
        named.emplace(key.first, facility);
    }
    for (const auto& [controller, facility] : store.history_machines())
        if (named.insert({controller, facility}).second)
            out.push_back(MachineKey{controller, -1, facility});
    return out;
}

std::vector<Change> changes_of(Store& store, const MachineKey& k, const report::Period& p)
{
    std::vector<Change> changes;
    std::vector<std::pair<int64_t, int>> live;
    if (k.slot >= 0)
        live = store.condition_line(k.controller, k.slot, p.start * 1000, p.until * 1000);
    // The live events hold from their first one; before it the imported history.
    int64_t liveStart = live.empty() ? INT64_MAX : floor_seconds(live.front().first);
    if (liveStart > p.start) {
        for (const HistorySegment& h : store.history(k.controller, k.facility, p.start, std::min(liveStart, p.until))) {
            if (!changes.empty() && changes.back().at > h.start)
                continue;
            changes.push_back(Change{h.start, h.condition});
            changes.push_back(Change{std::min(h.end, liveStart), report::kNoData});
        }
    }
    for (const auto& [tsMs, condition] : live)
        changes.push_back(Change{floor_seconds(tsMs), condition});
    // Two changes at one moment: the later holds.
    std::vector<Change> out;
    for (const Change& c : changes) {
        if (!out.empty() && out.back().at >= c.at)
            out.back() = Change{out.back().at, c.value};
        else
            out.push_back(c);
    }
    return out;
}

report::Period period_of(report::LocalClock& clock, report::Date from, report::Date to, const std::vector<int>& shifts,
                         int64_t nowMs)
{
    return report::make_period(clock, from, to, shifts, floor_seconds(nowMs));
}

// A machine's figures of the period from its whole time line at once.
report::Figures whole_period(Store& store, const MachineKey& k, const report::Period& p, const report::Classes& classes,
                             report::Seconds* unplanned)
{
    report::Machine m = report::machine_from_changes(p, k.facility, changes_of(store, k, p));
    report::MachineFigures f = report::machine_figures(p, m, classes, 0, false);
    if (unplanned != nullptr)
        for (const auto& [c, s] : f.unplanned)
            (*unplanned)[c] += s;
    return f.total;
}

DaySummary one_day(Store& store, report::LocalClock& clock, const MachineKey& k, const report::Span& day,
                   const report::Classes& classes, int64_t nowMs)
{
    report::Period p = period_of(clock, day.date, day.date, {}, nowMs);
    report::Machine m = report::machine_from_changes(p, k.facility, changes_of(store, k, p));
    return summarise_day(p, m, classes);
}

// Every machine's figures of the period, from the day summaries where the
// period allows it. Missing days are made inside a write transaction, so that
// no late event slips in between; it is committed every few dozen days made
// (a commit waits for the disk, and the intake waits for the commit).
std::vector<report::Figures> period_figures(Store& store, report::LocalClock& clock,
                                            const std::vector<MachineKey>& keys, const report::Period& p,
                                            const report::Classes& classes, const FigureOptions& options, int64_t nowMs,
                                            report::Seconds* unplanned, std::size_t* madeDays = nullptr,
                                            const std::atomic<bool>* stop = nullptr)
{
    std::vector<report::Figures> out;
    out.reserve(keys.size());
    int id = options.daySummaries ? store.summary_classes(classes_key(classes)) : -1;
    if (id < 0) {
        for (const MachineKey& k : keys)
            out.push_back(whole_period(store, k, p, classes, unplanned));
        return out;
    }
    std::map<Store::MachineId, std::vector<DaySummary>> stored = store.summaries(id, p.start, p.until);
    std::map<std::pair<std::string, std::string>, int64_t> overlaps = store.history_overlaps();
    constexpr std::size_t kDaysPerCommit = 50;
    bool writing = false;
    std::size_t madeSinceCommit = 0;
    for (const MachineKey& k : keys) {
        if (stop != nullptr && stop->load())
            break;
        auto overlap = overlaps.find({k.controller, k.facility});
        if (overlap != overlaps.end() && p.start < overlap->second) {
            out.push_back(whole_period(store, k, p, classes, unplanned));
            continue;
        }
        Store::MachineId id3{k.controller, k.slot, k.facility};
        const std::vector<DaySummary>& have = stored[id3];
        std::vector<DaySummary> days;
        days.reserve(p.days.size());
        std::vector<DaySummary> made;
        auto h = have.begin();
        for (const report::Span& day : p.days) {
            while (h != have.end() && h->start < day.start)
                ++h;
            bool complete = day.end == day.whole;
            if (complete && h != have.end() && h->start == day.start && h->end == day.end) {
                days.push_back(*h);
                continue;
            }
            if (complete && !writing)
                writing = store.begin();
            days.push_back(one_day(store, clock, k, day, classes, nowMs));
            if (complete && writing)
                made.push_back(days.back());
        }
        if (writing && !made.empty()) {
            if (!store.save_summaries(id3, id, made)) {
                store.rollback();
                writing = false;
            } else if (madeDays != nullptr) {
                *madeDays += made.size();
            }
            madeSinceCommit += made.size();
        }
        if (writing && madeSinceCommit >= kDaysPerCommit) {
            store.commit();
            writing = false;
            madeSinceCommit = 0;
        }
        out.push_back(combine_days(days, classes, unplanned));
    }
    if (writing)
        store.commit();
    return out;
}

}  // namespace

std::vector<Kpi> plant_kpi(Store& store, const Board& board, const FigureOptions& options, report::Date from,
                           report::Date to, int64_t nowMs)
{
    report::LocalClock clock;
    report::Period p = period_of(clock, from, to, options.shiftMinutes, nowMs);
    report::Classes classes = report::make_classes(store.legend(), options.classes);
    // A slot with no transmitter now and nothing but no data in the period is no machine of the
    // plant's figures (as the report shows only the machines its files have columns for).
    std::set<std::pair<std::string, int>> empty;
    for (const MachineState& m : board.machines())
        if (m.id.empty() && !m.monitored)
            empty.emplace(m.controller, m.slot);
    std::vector<Kpi> out;
    std::vector<MachineKey> keys = all_machines(store, board);
    std::vector<report::Figures> figures = period_figures(store, clock, keys, p, classes, options, nowMs, nullptr);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const MachineKey& k = keys[i];
        Kpi row{k.controller, k.slot, k.facility, figures[i]};
        const report::Figures& f = row.figures;
        if (empty.count({k.controller, k.slot}) != 0 && f.running == 0 && f.planned == 0 && f.unplanned == 0)
            continue;
        out.push_back(std::move(row));
    }
    std::stable_sort(out.begin(), out.end(), [](const Kpi& a, const Kpi& b) {
        int x = report::availability_tenths(a.figures), y = report::availability_tenths(b.figures);
        // Without planned production time a machine has no availability to compare: last.
        x = x < 0 ? 10000 : x;
        y = y < 0 ? 10000 : y;
        if (x != y)
            return x < y;
        return std::tie(a.controller, a.slot) < std::tie(b.controller, b.slot);
    });
    return out;
}

std::vector<ParetoItem> plant_pareto(Store& store, const Board& board, const FigureOptions& options, report::Date from,
                                     report::Date to, int64_t nowMs)
{
    report::LocalClock clock;
    report::Period p = period_of(clock, from, to, options.shiftMinutes, nowMs);
    report::Legend legend = store.legend();
    report::Classes classes = report::make_classes(legend, options.classes);
    report::Seconds unplanned;
    period_figures(store, clock, all_machines(store, board), p, classes, options, nowMs, &unplanned);
    std::vector<ParetoItem> out;
    for (const auto& [c, s] : unplanned) {
        auto name = legend.names.find(c);
        out.push_back(ParetoItem{c, name != legend.names.end() ? name->second : std::to_string(c),
                                 report::condition_color(legend, c), s});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ParetoItem& a, const ParetoItem& b) { return a.seconds > b.seconds; });
    return out;
}

report::Figures machine_day(Store& store, const FigureOptions& options, const std::string& controller, int slot,
                            const std::string& facility, report::Date day, int64_t nowMs)
{
    report::LocalClock clock;
    report::Period p = period_of(clock, day, day, {}, nowMs);
    report::Classes classes = report::make_classes(store.legend(), options.classes);
    return whole_period(store, MachineKey{controller, slot, facility}, p, classes, nullptr);
}

std::size_t make_day_summaries(Store& store, const Board& board, const FigureOptions& options, report::Date from,
                               report::Date to, int64_t nowMs, const std::atomic<bool>* stop)
{
    report::LocalClock clock;
    report::Period p = period_of(clock, from, to, {}, nowMs);
    report::Classes classes = report::make_classes(store.legend(), options.classes);
    std::size_t made = 0;
    period_figures(store, clock, all_machines(store, board), p, classes, options, nowMs, nullptr, &made, stop);
    return made;
}

DaySummariser::DaySummariser(Options options) : o_(std::move(options))
{
    thread_ = std::thread([this] { run(); });
}

DaySummariser::~DaySummariser()
{
    stop();
    thread_.join();
}

// From any thread, as often as asked; a pass in progress ends after the machine it is at.
void DaySummariser::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
}

void DaySummariser::run()
{
    int waitMs = o_.firstMs;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stopping_.load(); }))
                return;
        }
        waitMs = o_.everyMs;
        int64_t nowMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Not the days before anything was stored: a new plant has no past to sum up.
        std::optional<int64_t> earliest = o_.store->earliest_ms();
        report::Date today = report::LocalClock::from_epoch(nowMs / 1000).date;
        report::Date from = report::add_days(today, -o_.days);
        if (!earliest)
            continue;
        from = std::max(from, report::LocalClock::from_epoch(floor_seconds(*earliest)).date);
        if (!(from < today))
            continue;
        auto started = std::chrono::steady_clock::now();
        std::size_t made =
            make_day_summaries(*o_.store, *o_.board, o_.figures, from, report::add_days(today, -1), nowMs, &stopping_);
        if (made > 0 && o_.log) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count();
            o_.log(LOG_INFO, "day summaries: " + std::to_string(made) + " made in " + std::to_string(ms) + " ms");
        }
    }
}

std::string kpi_csv(const std::vector<Kpi>& rows)
{
    // The report's own CSV, each line with the machine's controller and slot in front.
    std::vector<report::Machine> machines(rows.size());
    std::vector<report::MachineFigures> figures(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        machines[i].name = rows[i].facility;
        figures[i].total = rows[i].figures;
    }
    std::ostringstream kpi;
    report::write_kpi_csv(kpi, machines, figures);
    std::istringstream lines(kpi.str());
    std::string line, out;
    std::getline(lines, line);
    out += "controller,slot," + line + "\n";
    for (std::size_t i = 0; i < rows.size() && std::getline(lines, line); ++i)
        out += report::csv_field(rows[i].controller) + "," + (rows[i].slot >= 0 ? std::to_string(rows[i].slot) : "") +
               "," + line + "\n";
    return out;
}

}  // namespace plant
