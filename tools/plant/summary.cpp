// Day summaries: a machine's complete local day reduced to what the figures of
// any period of whole days need, so that a week is added up from seven rows
// instead of ten thousand events.
//
// The times per condition add up day by day. The stops do not: find_stops
// walks the time line across midnight, a silence inside a stop neither ends
// nor lengthens it, and with minStop 0 every unplanned second is a stop's. So
// a day keeps the stops that begin in it were none open at its start, whether
// its first classed (not silent) time is unplanned, which would carry on a
// stop left open by the day before instead of beginning one, and how it
// leaves the stops to the next day. The period's time line is cut at its
// start, so the first day begins with none open.
#include "tools/plant/plant.h"

namespace plant {

DaySummary summarise_day(const report::Period& day, const report::Machine& machine, const report::Classes& classes)
{
    DaySummary d;
    d.start = day.days.empty() ? day.start : day.days[0].start;
    d.end = day.days.empty() ? day.start : day.days[0].end;
    if (!machine.days.empty())
        d.seconds = machine.days[0];
    bool open = false, classed = false;
    for (const report::Segment& s : machine.condition) {
        report::Class c = classes(s.value);
        if (c == report::Class::NoData)
            continue;
        bool unplanned = c == report::Class::Unplanned;
        if (!classed)
            d.opensUnplanned = unplanned;
        classed = true;
        if (unplanned && !open)
            ++d.stops;
        open = unplanned;
    }
    d.carry = !classed ? StopCarry::None : open ? StopCarry::Open : StopCarry::Closed;
    return d;
}

report::Figures combine_days(const std::vector<DaySummary>& days, const report::Classes& classes,
                             report::Seconds* unplanned)
{
    report::Figures f;
    StopCarry before = StopCarry::Closed;
    for (const DaySummary& d : days) {
        for (const auto& [value, seconds] : d.seconds) {
            switch (classes(value)) {
            case report::Class::Running: f.running += seconds; break;
            case report::Class::Planned: f.planned += seconds; break;
            case report::Class::Unplanned:
                f.unplanned += seconds;
                if (unplanned != nullptr)
                    (*unplanned)[value] += seconds;
                break;
            case report::Class::NoData: f.nodata += seconds; break;
            }
        }
        f.stops += d.stops - (before == StopCarry::Open && d.opensUnplanned ? 1 : 0);
        if (d.carry != StopCarry::None)
            before = d.carry;
    }
    f.stopSeconds = f.unplanned;
    return f;
}

std::string classes_key(const report::Classes& classes)
{
    std::string key(256, '0');
    for (std::size_t v = 0; v < 256; ++v)
        key[v] = static_cast<char>('0' + static_cast<int>(classes.of[v]));
    return key;
}

}  // namespace plant
