// Fuzz target: the first line of LogFileMng.txt (weekday, hour and minute of
// the weekly switch) and the switching test against a clock.
//
// Input: weekday, hour and minute of "now" and the minute of the last test
// (each byte taken modulo its range), then the line as fgets leaves it in a
// 32-byte buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "csvlog/opegraph/opegraph.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    std::tm now{};
    now.tm_wday = data[0] % 7;
    now.tm_hour = data[1] % 24;
    now.tm_min = data[2] % 60;
    std::tm last = now;
    last.tm_min = data[3] % 60;
    char line[32];
    const size_t n = std::min(size - 4, sizeof line - 1);
    std::memcpy(line, data + 4, n);
    line[n] = '\0';
    const SwitchSetting setting = parse_switch_setting(line);
    const bool due = switch_time_matches(setting, now, &last);
    if (due && (now.tm_min == last.tm_min || now.tm_min != setting.minute))
        __builtin_trap();  // switches only once, in its own minute
    if (switch_time_matches(setting, now, nullptr))
        __builtin_trap();  // never on the first test
    return 0;
}
