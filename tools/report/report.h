// tidewarden-report's renderings: the HTML page and the CSV tables of what the
// accounting (accounting/) made of the operation graph files.
#pragma once

#include <ostream>

#include "accounting/accounting.h"

namespace report {

// The colour of a condition: its entry's colour, else one of a fixed palette.
std::string condition_color(const Legend& legend, int condition);
std::string escape_html(std::string_view text);
// A CSV cell; text that a spreadsheet would take for a formula gets a leading apostrophe.
std::string csv_field(std::string_view text);
// Integer seconds to tenths of a percent of total, largest remainders first,
// so that the tenths add up to exactly 1000.
std::vector<int> tenths_of_percent(const std::vector<int64_t>& seconds, int64_t total);
struct ReportInfo {
    std::string generated;  // local time the report was made
    std::vector<std::string> files, unreadable;
    long records = 0, damaged = 0;
    ClassOptions classOptions;
    int64_t minStop = 0;
};
// facility,running_s,planned_s,unplanned_s,nodata_s,availability,stops,mttr_s,mtbf_s: a row per machine.
void write_kpi_csv(std::ostream& out, const std::vector<Machine>& machines, const std::vector<MachineFigures>& f);
void write_csv(std::ostream& out, const Period& period, const std::vector<Machine>& machines, const Legend& legend);
void write_html(std::ostream& out, const Period& period, const std::vector<Machine>& machines, const Legend& legend,
                const ReportInfo& info);

}  // namespace report
