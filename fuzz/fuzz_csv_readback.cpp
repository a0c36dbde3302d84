// Fuzz target: what the daemon reads back of its own files, which lie in
// world-writable /tmp and on a removable card: the date at the start of a
// CSV record (the weekly age test) and a measurement file's five values.
//
// Input: the day of the year of "now" (two bytes), then the text, taken both
// as a record line and as a measurement file.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "csvlog/opegraph/opegraph.h"
#include "csvlog/statelog/statelog.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    std::tm now{};
    now.tm_year = 124;
    now.tm_mon = data[0] % 12;
    now.tm_mday = 1 + data[1] % 28;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    const std::optional<RecordDate> date = parse_record_date(text);
    is_older_than_week(date, now);
    if (date)
        day_number(date->year, date->month, date->day);

    const MeasValues previous = parse_meas_text(text);
    const MeasValues next = next_meas_values(previous, data + 2, static_cast<uint8_t>(std::min<size_t>(size - 2, 255)));
    const std::string again = format_meas_text(next);
    if (parse_meas_text(again) != next)
        __builtin_trap();  // the file's text reads back as written
    return 0;
}
