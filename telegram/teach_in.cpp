// Diagnostic printout of an ERP2 generic-profile teach-in request: the ID, the
// raw teach-in bytes and the description of the first channel.
#include "telegram/telegram.h"

#include <cinttypes>
#include <cstdio>

namespace {

enum ChannelType : unsigned { kChannelTeachInfo = 0, kChannelData = 1, kChannelFlag = 2, kChannelEnum = 3 };

}  // namespace

GpChannel decode_gp_teach_in(const uint8_t* data)
{
    // The first channel starts at data byte 2, bit 7: channel type (2 bits),
    // signal type (8), value type (2), resolution (4), engineering minimum (8),
    // scaling minimum (4), engineering maximum (8), scaling maximum (4).
    GpChannel c;
    c.channelType = data[2] >> 6;
    c.signalType = (data[2] & 0x3Fu) << 2 | data[3] >> 6;
    c.valueType = (data[3] >> 4) & 0x03u;
    // An enumeration channel carries a 4-bit resolution after its value type;
    // a flag channel has none, and the bits there already belong to the next
    // channel, so it shows 0.
    c.resolution = c.channelType == kChannelFlag ? 0u : data[3] & 0x0Fu;
    c.engineeringMin = data[4];
    c.scalingMin = data[5] >> 4;
    c.engineeringMax = (data[5] & 0x0Fu) << 4 | data[6] >> 4;
    c.scalingMax = data[6] & 0x0Fu;
    return c;
}

int print_gp_teach_in(uint32_t id, const uint8_t* data)
{
    std::printf("Generic Profile Teach In Telegram ID: %08" PRIX32 "\n", id);
    for (int i = 0; i < kTeachInBytesShown; ++i)
        std::printf("%02X ", data[i]);
    std::printf("\n");

    const GpChannel c = decode_gp_teach_in(data);
    std::printf("Channel Type %x\n", c.channelType);
    switch (c.channelType) {
    case kChannelData:
        std::printf("Signal Type %x\n", c.signalType);
        std::printf("Value Type %x\n", c.valueType);
        std::printf("Resolution %x\n", c.resolution);
        std::printf("Engineering Min %x\n", c.engineeringMin);
        std::printf("Scaling Min %x\n", c.scalingMin);
        std::printf("Engineering Max %x\n", c.engineeringMax);
        std::printf("Scaling Max %x\n", c.scalingMax);
        break;
    case kChannelFlag:
    case kChannelEnum:
        std::printf("Signal Type %x\n", c.signalType);
        std::printf("Value Type %x\n", c.valueType);
        std::printf("Resolution %x\n", c.resolution);
        break;
    default: break;
    }
    return 0;
}
