// Fuzz target: the text of MngTransmitter.txt as the transmitter table load
// parses it.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const TransmitterLine& line : parse_transmitter_table(text)) {
        if (line.slot < 0 || line.slot >= kSlotCount)
            __builtin_trap();  // a slot outside 0..15 is skipped, never taken
        if (line.name.size() > 255 || line.name.find_first_of(",\r\n") != std::string::npos)
            __builtin_trap();  // a name is one field of one line piece
    }
    return 0;
}
