// Fuzz target: a request to our regbank server, applied to a table, and the
// table file written and read back (the server's journal and dump included).
//
// Input: the request bytes, as the server receives them.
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
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const Request r = parse_request(request);
    RegisterTable table;
    table.numbers[7] = 7;
    table.strings[7] = "seven";
    bool changed = false;
    const std::string answer = apply_request(table, r, &changed);
    if (answer.empty() || (r.kind == RequestKind::kInvalid && (changed || answer[0] != '?')))
        __builtin_trap();
    if (r.kind == RequestKind::kWriteString && table.strings[r.reg] != r.text)
        __builtin_trap();

    const std::string line = journal_line(request);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        __builtin_trap();  // one journal line per request, whatever it holds

    // Whatever a write stored comes back from the table file unchanged.
    const RegisterTable again = parse_table(format_table(table));
    if (again.numbers != table.numbers || again.strings != table.strings)
        __builtin_trap();
    return 0;
}
