// Fuzz target: the regbank server's table file as it is read at start-up
// (malformed lines are skipped), then written and read again.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tools/regbank/regbank.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const RegisterTable table = parse_table(content);
    const RegisterTable again = parse_table(format_table(table));
    if (again.numbers != table.numbers || again.strings != table.strings)
        __builtin_trap();
    return 0;
}
