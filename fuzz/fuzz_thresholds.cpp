// Fuzz target: SamplingThresh.txt and the lamp samples decoded against it.
//
// Input: the threshold file's text (FuzzedDataProvider's random-length string),
// then the payload of a telegram, header byte first, decoded in sampling and in
// direct mode with exactly as many bytes as it holds.
#include <cstdint>
#include <cstdio>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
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
    FuzzedDataProvider in(data, size);
    const std::string text = in.ConsumeRandomLengthString(256);
    uint8_t thresh[5] = {6, 6, 6, 6, 6};
    if (std::FILE* file = tw_fuzz::memory_file(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
        read_thresh_from(file, thresh);
        std::fclose(file);
    }
    const std::vector<uint8_t> payload = in.ConsumeRemainingBytes<uint8_t>();
    const int length = static_cast<int>(payload.size());
    const uint8_t header = length > 0 ? payload[0] : 0;
    const int rcvRegion = (header >> 5) & 0x03;
    const int lampGroup = header & 0x07;

    std::array<AtomicByte, 5> states;
    for (auto& s : states)
        s.store(kNoState);
    decode_sampling_with(payload.data(), length, states.data(), rcvRegion, lampGroup, thresh);
    decode_direct_with(payload.data(), length, states.data(), thresh);
    for (const auto& s : states)
        if (s.load() > kLampFast && s.load() != kNoState)
            __builtin_trap();  // a lamp state outside 0..3 and 99
    payload_bytes_needed(rcvRegion, lampGroup);
    return 0;
}
