// Fuzz target: the daemon's parsers of regbank's answers (a number framed by
// one character before and after, a string cut to the caller's width).
//
// Input: the width of the caller's field, then the answer as received (the
// client's answer buffer holds 1024 bytes, terminated).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "registers/registers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t width = data[0];
    char answer[1024];
    const size_t n = std::min(size - 1, sizeof answer - 1);
    std::memcpy(answer, data + 1, n);
    answer[n] = '\0';
    parse_number_answer(answer);
    // An exact-size field, so a write past the width is reported.
    std::vector<char> field(std::max<size_t>(width, 1), 'x');
    parse_string_answer(answer, field.data(), width);
    if (width > 0 && std::memchr(field.data(), '\0', width) == nullptr)
        __builtin_trap();
    return 0;
}
