// Fuzz target: ConditionName.txt, one line parsed alone and the file searched
// for a condition.
//
// Input: the condition number, the size of the caller's name buffer (1..64),
// then the file's text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "lighting/lighting.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t condition = data[0];
    // An exact-size heap buffer, so a write one byte past it is reported.
    std::vector<char> name(static_cast<size_t>(data[1] % 64) + 1, 'x');
    if (std::FILE* file = tw_fuzz::memory_file(data + 2, size - 2)) {
        const int found = lookup_condition_name(file, condition, name.data(), name.size());
        std::fclose(file);
        if (found == 2 && std::memchr(name.data(), '\0', name.size()) == nullptr)
            __builtin_trap();  // a copied name is always terminated
    }
    std::string line(reinterpret_cast<const char*>(data + 2), size - 2);
    uint8_t number = 0;
    parse_condition_name_line(line.c_str(), number, name.data(), name.size());
    return 0;
}
