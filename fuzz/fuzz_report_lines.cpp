// Fuzz target: the lines of the operation graph files as tidewarden-report
// reads them (records and title lines of the main file or a group file, from
// an SD card that any program or a power cut may have left in any state),
// through the accounting, the key figures and both CSV renderings.
//
// Input: the chain (one byte: 0 the main file, 1..6 a group file), the
// report's moment (one byte: hours into the three-day period, 255 after it),
// then the file's text, split at line feeds.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string_view>

#include "fuzz_support.h"
#include "tools/report/report.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    setenv("TZ", "Europe/Berlin", 1);  // a period with the change to summer time
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace report;
    if (size < 2)
        return 0;
    const int chain = data[0] % 7;
    const int hours = data[1];
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    LocalClock clock;
    const Date from{2024, 3, 30}, to{2024, 4, 1};
    int64_t start = clock.day_start(from);
    int64_t now = hours == 255 ? INT64_C(4102444800) : start + int64_t{hours} * 3600;
    Period period = make_period(clock, from, to, {360, 840, 1320}, now);
    Accounting accounting(period, clock);
    accounting.begin_chain(chain == 0 ? Chain::Main : Chain::Group, chain);
    accounting.begin_file("f");
    long number = 0;
    Line line;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view one = text.substr(0, nl);
        parse_line(one, line);
        if (line.kind == LineKind::Record && (line.time.hour > 23 || line.time.minute > 59 || line.time.second > 60))
            __builtin_trap();
        accounting.add_line(one, ++number);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    accounting.end_chain();
    std::vector<Machine> machines = accounting.finish();

    // Every day of every machine adds up to the day's time, and the classes
    // share out the period exactly; stops lie inside it.
    Legend legend;
    legend.colors = {{0, "#FF3000"}, {2, "#00E000"}, {6, "#20AAFF"}};
    Classes classes = make_classes(legend, ClassOptions{{5}, {4}, {100}});
    std::vector<MachineFigures> figures;
    for (const Machine& m : machines) {
        for (std::size_t d = 0; d < period.days.size(); ++d) {
            int64_t sum = 0;
            for (const auto& [value, seconds] : m.days[d])
                sum += seconds;
            if (sum != period.days[d].end - period.days[d].start)
                __builtin_trap();
        }
        MachineFigures f = machine_figures(period, m, classes, data[1] % 3 * 60);
        const Figures& t = f.total;
        if (t.running + t.planned + t.unplanned + t.nodata != period.until - period.start)
            __builtin_trap();
        if (t.stopSeconds > t.unplanned || availability_tenths(t) > 1000)
            __builtin_trap();
        for (const Stop& s : f.longest)
            if (s.start < period.start || s.end > period.until || s.seconds <= 0 || s.seconds > s.end - s.start)
                __builtin_trap();
        figures.push_back(std::move(f));
    }
    std::ostringstream out;
    write_csv(out, period, machines, legend);
    write_kpi_csv(out, machines, figures);
    return 0;
}
