// --import CONTROLLER DIR: the operation graph files of a copy of a
// controller's SD card (as tidewarden-report --root reads it) into the store,
// each machine's conditions over the days its files cover. The same files
// imported again give the same rows.
#include "tools/plant/plant.h"

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "daemon/daemon.h"

namespace plant {

int import_sd_card(Store& store, const std::string& controller, const std::string& dir,
                   const std::function<void(const std::string&)>& say)
{
    // The accounting reads under the root: the copy's directory is the root while it does.
    // Single-threaded here: --import runs nothing else.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    setenv("TIDEWARDEN_ROOT", dir.c_str(), 1);
    std::string csvDir = root_path(fixed::kCsvDir);
    struct stat st;
    if (stat(csvDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say("no directory " + csvDir);
        return 3;
    }
    std::vector<std::vector<std::string>> chains;
    std::size_t files = 0;
    for (int index = 0; index <= 6; ++index) {
        chains.push_back(report::chain_files(index));
        files += chains.back().size();
    }
    if (files == 0) {
        say("no operation graph file in " + csvDir);
        return 4;
    }
    // The days the records cover.
    std::optional<report::Date> from, to;
    bool unreadable = false;
    for (const auto& chain : chains)
        for (const std::string& path : chain) {
            report::Line line;
            auto take = [&](std::string_view text, long) {
                report::parse_line(text, line);
                if (line.kind != report::LineKind::Record)
                    return;
                if (!from || line.time.date < *from)
                    from = line.time.date;
                if (!to || *to < line.time.date)
                    to = line.time.date;
            };
            if (report::read_lines(path, take) == report::ReadResult::Unreadable) {
                say("cannot read " + path + " (imported without it)");
                unreadable = true;
            }
        }
    if (!from) {
        say("no record in the operation graph files of " + csvDir);
        return 4;
    }
    report::LocalClock clock;
    report::Period period = report::make_period(clock, *from, *to, {}, static_cast<int64_t>(std::time(nullptr)));
    report::Accounting accounting(period, clock);
    for (int index = 0; index <= 6; ++index) {
        accounting.begin_chain(index == 0 ? report::Chain::Main : report::Chain::Group, index);
        for (const std::string& path : chains[static_cast<std::size_t>(index)]) {
            accounting.begin_file(path.substr(csvDir.size() + 1));
            report::read_lines(path, [&](std::string_view text, long n) { accounting.add_line(text, n); });
        }
        accounting.end_chain();
    }
    report::Legend legend;
    report::read_condition_names(root_path(fixed::kConditionName), legend.names);
    report::read_state_colors(legend);
    std::vector<report::Machine> machines = accounting.finish();

    store.begin();
    // The colours and names the live messages gave stay; the card's fill in the rest.
    report::Legend known = store.legend();
    for (const auto& [c, colour] : legend.colors)
        if (known.colors.count(c) == 0) {
            auto name = legend.names.find(c);
            store.save_condition(c, name != legend.names.end() ? name->second : "", colour);
        }
    for (const report::Machine& m : machines) {
        std::vector<HistorySegment> segments;
        for (const report::Segment& s : m.condition)
            segments.push_back(HistorySegment{s.start, s.end, s.value});
        // The lamps as the group files coded them: each one's state, for the machine's day.
        std::vector<LampSegment> lamps;
        for (std::size_t lamp = 0; lamp < m.lamps.size(); ++lamp)
            for (const report::Segment& s : m.lamps[lamp])
                if (auto code = report::decode_lamp_code(s.value))
                    lamps.push_back(LampSegment{static_cast<int>(lamp), s.start, s.end, code->state});
        if (!store.replace_history(controller, m.name, period.start, period.end, segments, lamps)) {
            say("cannot write the store");
            return 7;
        }
    }
    if (!store.commit()) {
        say("cannot write the store");
        return 7;
    }
    say("imported " + std::to_string(machines.size()) + " machines of controller '" + controller + "' from " +
        report::date_text(*from) + " to " + report::date_text(*to) + " (" + std::to_string(accounting.records()) +
        " records" +
        (accounting.damaged_count() > 0 ? ", " + std::to_string(accounting.damaged_count()) + " damaged lines skipped"
                                        : "") +
        ")");
    return unreadable ? 5 : 0;
}

}  // namespace plant
