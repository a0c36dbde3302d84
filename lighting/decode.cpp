// Lamp sample decoding: thresholds, the 25-bit sample words and their classification.
//
// A lamp sensor samples each lamp 25 times per telegram as 4-bit values; a
// sample at or above the lamp's threshold is lit. The sampling window cuts the
// oldest and the newest run of equal samples, so those two runs say nothing
// about a blink rhythm: only the inner runs are measured against the blink
// limits. A word that is all lit, that switched on or off exactly once, or
// that is all dark gives on or off; a word whose inner runs fit no rhythm is
// noise (a blink phase drifting against the window), and the lamp keeps the
// state it had.
#include "lighting/lighting.h"

#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"

namespace {

constexpr uint32_t kAllLit = 0x1FFFFFF;  // 25 bits
constexpr int kSamplesPerLamp = 25;

struct RunLimits {
    int litMin, litMax, darkMin, darkMax;
};
constexpr RunLimits kPatternA{5, 9, 3, 7};
constexpr RunLimits kPatternB{11, 17, 7, 13};
constexpr RunLimits kPatternC{1, 2, 1, 3};
constexpr RunLimits kPatternD{1, 4, 2, 5};

bool bit(uint32_t word, int n)
{
    return ((word >> n) & 1u) != 0;
}

// Walks the runs from bit 24 down: the first run is skipped, a run that
// reaches bit 0 ends the walk with success, any other run must fit.
bool pattern_holds(uint32_t word, const RunLimits& limits)
{
    int pos = 24;
    bool value = bit(word, pos);
    while (pos >= 0 && bit(word, pos) == value)
        --pos;
    if (pos < 0)
        return false;  // a single run
    while (true) {
        value = bit(word, pos);
        int length = 0;
        while (pos >= 0 && bit(word, pos) == value) {
            --pos;
            ++length;
        }
        if (pos < 0)
            return true;
        int lo = value ? limits.litMin : limits.darkMin;
        int hi = value ? limits.litMax : limits.darkMax;
        if (length < lo || length > hi)
            return false;
    }
}

uint8_t sample_at(const uint8_t* payload, int sample)  // sample numbered from 1
{
    uint8_t byte = payload[1 + (sample - 1) / 2];
    return ((sample - 1) % 2 == 0) ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0F);
}

uint32_t sample_word(const uint8_t* payload, int firstSample, uint8_t thresh)
{
    uint32_t word = 0;
    for (int i = 0; i < kSamplesPerLamp; ++i)
        if (sample_at(payload, firstSample + i) >= thresh)
            word |= 1u << (24 - i);
    return word;
}

}  // namespace

void read_thresh_from(std::FILE* file, uint8_t thresh[5])
{
    char line[8];
    for (int n = 0; n < 5 && std::fgets(line, sizeof line, file) != nullptr; ++n)
        thresh[n] = decimal_low8(line);
}

int read_sampling_thresh(int slot, uint8_t thresh[5])
{
    std::string path = slot_path(slot, "SamplingThresh.txt");
    ConfigFile file(path);
    if (!file) {
        out_printf("Cannot find thresh file(%s)\n", path.c_str());
        return 0;
    }
    read_thresh_from(file.get(), thresh);
    return 0;
}

int payload_bytes_needed(int rcvRegion, int lampGroup)
{
    if (rcvRegion < 0 || rcvRegion > 2 || lampGroup < 0 || lampGroup > 5)
        return 0;
    if (lampGroup == 5)
        return 4;
    if (rcvRegion == 0) {
        if (lampGroup <= 1)
            return 26;
        return lampGroup == 2 ? 14 : 0;
    }
    return 14;
}

uint8_t classify_sample_word(uint32_t word, uint8_t previous)
{
    word &= kAllLit;
    if (word == kAllLit)
        return kLampOn;
    if ((word & 1u) != 0 && (word & (word + 1u)) == 0)
        return kLampOn;  // the newest samples lit, all older dark: came on
    if (word == 0)
        return kLampOff;
    if ((word & 1u) == 0) {
        uint32_t lowest = word & (~word + 1u);
        if ((word | (lowest - 1u)) == kAllLit)
            return kLampOff;  // the older samples lit, the newest dark: went off
    }
    if (pattern_holds(word, kPatternA) || pattern_holds(word, kPatternB))
        return kLampSlow;
    if (pattern_holds(word, kPatternC) || pattern_holds(word, kPatternD))
        return kLampFast;
    return previous;
}

bool sample_words(const uint8_t* payload, int length, int rcvRegion, int lampGroup, const uint8_t thresh[5],
                  SampleWords& out)
{
    int needed = payload_bytes_needed(rcvRegion, lampGroup);
    if (lampGroup == 5 || needed == 0 || length < needed)
        return false;
    out.firstLamp = (rcvRegion == 0) ? 2 * lampGroup : lampGroup;
    out.lamps = (rcvRegion == 0 && out.firstLamp <= 3) ? 2 : 1;
    out.word[0] = sample_word(payload, 1, thresh[out.firstLamp]);
    out.word[1] = out.lamps == 2 ? sample_word(payload, 26, thresh[out.firstLamp + 1]) : 0;
    return true;
}

int decode_sampling_with(const uint8_t* payload, int length, AtomicByte* states, int rcvRegion, int lampGroup,
                         const uint8_t thresh[5])
{
    SampleWords words;
    if (!sample_words(payload, length, rcvRegion, lampGroup, thresh, words))
        return -1;
    const int first = words.firstLamp;
    const bool second = words.lamps == 2;
    const uint32_t word1 = words.word[0];
    const uint32_t word2 = words.word[1];
    out_printf("sensor%d : 0x%07x   ", first, static_cast<unsigned>(word1));
    if (second)
        out_printf("sensor%d : 0x%07x   ", first + 1, static_cast<unsigned>(word2));
    uint8_t state1 = classify_sample_word(word1, states[first].load());
    states[first].store(state1);
    out_printf("ret[%d] = %d   ", first, state1);
    if (second) {
        uint8_t state2 = classify_sample_word(word2, states[first + 1].load());
        states[first + 1].store(state2);
        out_printf("ret[%d] = %d", first + 1, state2);
    }
    out_printf("\n");
    return 0;
}

int decode_sampling(const uint8_t* payload, int length, AtomicByte* states, int rcvRegion, int slot, int lampGroup)
{
    uint8_t thresh[5] = {6, 0, 0, 0, 0};
    read_sampling_thresh(slot, thresh);
    return decode_sampling_with(payload, length, states, rcvRegion, lampGroup, thresh);
}

int decode_direct_with(const uint8_t* payload, int length, AtomicByte* states, const uint8_t thresh[5])
{
    if (length < 4)
        return -1;
    for (int lamp = 0; lamp < 5; ++lamp)
        states[lamp].store(sample_at(payload, lamp + 1) >= thresh[lamp] ? kLampOn : kLampOff);
    return 0;
}

int decode_direct(const uint8_t* payload, int length, AtomicByte* states, int slot)
{
    uint8_t thresh[5] = {6, 0, 0, 0, 0};
    read_sampling_thresh(slot, thresh);
    return decode_direct_with(payload, length, states, thresh);
}

int get_signal_level(int32_t dbm)
{
    if (dbm == 255)
        return 0;
    if (dbm >= 90)
        return 1;
    if (dbm >= 70)
        return 2;
    return 3;
}
