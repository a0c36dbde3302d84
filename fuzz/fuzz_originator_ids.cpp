// Fuzz target: the text of OriginatorID.txt as the learned list's loader
// parses it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telegram/telegram.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<uint32_t> ids = parse_originator_ids(text);
    if (ids.size() > size)
        __builtin_trap();  // each ID takes at least one byte of the text
    // The file the daemon writes (eight digits a line) reads back the same.
    std::string written;
    for (uint32_t id : ids) {
        char line[16];
        std::snprintf(line, sizeof line, "%08X\n", static_cast<unsigned>(id));
        written += line;
    }
    if (parse_originator_ids(written) != ids)
        __builtin_trap();
    return 0;
}
