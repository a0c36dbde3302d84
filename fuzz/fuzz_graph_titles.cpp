// Fuzz target: title lines of the operation graph files, made from the
// facility names read back from the registers (any bytes another writer of
// the register table left there).
//
// Input: the monitored columns (two bytes, slot 0 lowest), the group file
// (one byte, 0 the main file), then up to 16 names as random-length strings.
#include <cstdint>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

#include "csvlog/opegraph/opegraph.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint16_t mask = in.ConsumeIntegral<uint16_t>();
    const int n = in.ConsumeIntegralInRange<int>(0, 7);
    std::array<bool, 16> columns{};
    FacilityNames names;
    for (int slot = 0; slot < 16; ++slot) {
        columns[slot] = (mask >> slot) & 1;
        // Registers are read 64 bytes wide, the last one a terminator.
        names[slot] = in.ConsumeRandomLengthString(63);
        names[slot].resize(std::strlen(names[slot].c_str()));
    }
    const std::string line = n == 0 ? format_graph_title(names, columns) : format_group_title(n, names, columns);
    // One line, whatever the names hold: a line break in a name would split
    // the title and shift every column behind it.
    if (line.empty() || line.back() != '\n' || line.find_first_of("\r\n") != line.size() - 1)
        __builtin_trap();
    if (line.rfind("# __title_rec__", 0) != 0)
        __builtin_trap();
    return 0;
}
