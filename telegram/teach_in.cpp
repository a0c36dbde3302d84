// Diagnostic printout of an ERP2 generic-profile teach-in request: the ID, the
// raw teach-in bytes and the description of the first channel.
#include "telegram/telegram.h"

#include <cinttypes>
#include <cstdio>

namespace {

inline constexpr int kTeachInBytesShown = 16;

enum ChannelType : int { kChannelTeachInfo = 0, kChannelData = 1, kChannelFlag = 2, kChannelEnum = 3 };

}  // namespace

int print_gp_teach_in(uint32_t id, const uint8_t* data)
{
    std::printf("Generic Profile Teach In Telegram ID: %08" PRIX32 "\n", id);
    for (int i = 0; i < kTeachInBytesShown; ++i)
        std::printf("%02X ", data[i]);
    std::printf("\n");

    // The first channel starts at data byte 2, bit 7: channel type (2 bits),
    // signal type (8), value type (2), resolution (4), engineering minimum (8),
    // scaling minimum (4), engineering maximum (8), scaling maximum (4).
    const unsigned channelType = data[2] >> 6;
    const unsigned signalType = (data[2] & 0x3Fu) << 2 | data[3] >> 6;
    const unsigned valueType = (data[3] >> 4) & 0x03u;
    const unsigned resolution = data[3] & 0x0Fu;
    std::printf("Channel Type %x\n", channelType);
    switch (channelType) {
    case kChannelData:
        std::printf("Signal Type %x\n", signalType);
        std::printf("Value Type %x\n", valueType);
        std::printf("Resolution %x\n", resolution);
        std::printf("Engineering Min %x\n", static_cast<unsigned>(data[4]));
        std::printf("Scaling Min %x\n", static_cast<unsigned>(data[5] >> 4));
        std::printf("Engineering Max %x\n", (data[5] & 0x0Fu) << 4 | data[6] >> 4);
        std::printf("Scaling Max %x\n", data[6] & 0x0Fu);
        break;
    case kChannelFlag:
    case kChannelEnum:
        std::printf("Signal Type %x\n", signalType);
        std::printf("Value Type %x\n", valueType);
        // An enumeration channel carries a 4-bit resolution after its value
        // type; a flag channel has none, and the bits there already belong to
        // the next channel, so it shows 0.
        std::printf("Resolution %x\n", channelType == kChannelEnum ? resolution : 0u);
        break;
    default:
        break;
    }
    return 0;
}
