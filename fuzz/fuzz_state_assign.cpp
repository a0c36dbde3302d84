// Fuzz target: StateAssignMng.txt, the colour indexes and the condition of
// lamp states under the entries read.
//
// Input: five lamp states (each byte taken modulo 4, 4 meaning "no state"),
// then the file's text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "lighting/lighting.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    uint8_t states[5];
    for (int i = 0; i < 5; ++i)
        states[i] = data[i] % 5 == 4 ? kNoState : data[i] % 5;
    StateAssignRow row{};
    if (std::FILE* file = tw_fuzz::memory_file(data + 5, size - 5)) {
        read_state_assign_from(file, row);
        std::fclose(file);
    }
    for (const StateAssignEntry& entry : row) {
        const uint8_t index = color_index_of(entry);
        if (index > 4 && index != kNoState)
            __builtin_trap();
        if (entry.color[sizeof entry.color - 1] != '\0')
            __builtin_trap();  // the colour text is always terminated
    }
    char color[16];
    std::memset(color, 0x7F, sizeof color);
    match_condition(row, states, color);
    // Each line on its own as well, whole (the file reader cuts at 47 bytes).
    char line[300];
    const size_t n = std::min(size - 5, sizeof line - 1);
    std::memcpy(line, data + 5, n);
    line[n] = '\0';
    StateAssignEntry entry;
    parse_state_assign_line(line, entry);
    return 0;
}
