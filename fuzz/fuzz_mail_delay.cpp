// Fuzz target: the text of DelayAlertMail.txt, as the delayed alert mail
// reads it (at most 63 bytes into a terminated buffer).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "alertmail/alertmail.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char text[64];
    const size_t n = std::min(size, sizeof text - 1);
    std::memcpy(text, data, n);
    text[n] = '\0';
    parse_delay_text(text);
    return 0;
}
