// Micro-benchmark of the receive path's pure work: cutting a byte stream into
// ESP3 packets and testing both CRCs of each, in MB/s of stream.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/link.h"

namespace {

// Builds the frame in wire order: sync byte, data length with the high byte first, optional
// length, type, header CRC, data, optional data, data CRC. The optional length has a single byte,
// so opt must stay below 256 bytes. With 20 data and 7 optional bytes the frame begins 55 00 14 07
// and takes 6 + 20 + 7 + 1 = 34 bytes.
std::vector<uint8_t> packet(uint8_t type, const std::vector<uint8_t>& data, const std::vector<uint8_t>& opt)
{
    std::vector<uint8_t> p = {0x55, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()),
                              static_cast<uint8_t>(opt.size()), type};
    // The header CRC covers the lengths and the type but not the sync byte, hence offset 1 and 4
    // bytes.
    p.push_back(esp3_crc8_block(p.data() + 1, 4));
    p.insert(p.end(), data.begin(), data.end());
    p.insert(p.end(), opt.begin(), opt.end());
    // Data starts at offset 6, behind the header CRC. Both inserts must come first, as one CRC
    // runs over data and optional data together.
    p.push_back(esp3_crc8_block(p.data() + 6, static_cast<int>(data.size() + opt.size())));
    return p;
}

struct Tally {
    long packets = 0;
    long good = 0;
};

int count_packet(const uint8_t* p, int /*count*/, void* context)
{
    auto* t = static_cast<Tally*>(context);
    ++t->packets;
    // The check's result is added as a number, so good can equal packets only if it yields 1 for
    // an intact packet.
    t->good += check_esp_crc(p);
    return 0;
}

// Feeds the stream in reads of readSize bytes, as the receive loop gets them.
double run(const std::vector<uint8_t>& stream, int readSize, int rounds, Tally& tally)
{
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        // A new assembly for each round keeps leftover bytes of one round out of the next.
        PacketAssembly assembly;
        for (std::size_t at = 0; at < stream.size(); at += static_cast<std::size_t>(readSize)) {
            int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(readSize), stream.size() - at));
            assembly_feed(assembly, stream.data() + at, n, count_packet, &tally);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    // 16 transmitters: ERP1 sampling telegrams (34 bytes) and ERP2 ones (46 bytes).
    std::vector<uint8_t> stream;
    for (int i = 0; i < 4000; ++i) {
        // As 16 is even, each id keeps to one packet type: i = 18 gives 0x0412A002 and ERP1.
        uint32_t id = 0x0412A000u + static_cast<uint32_t>(i % 16);
        std::vector<uint8_t> idb = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                    static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        if (i % 2 == 0) {
            std::vector<uint8_t> data = {0xB2, static_cast<uint8_t>(0x38 | (i % 5))};
            // The cast wraps at 256. Some payloads hold the sync value, as i = 12 and k = 1 give
            // 84 + 1 = 0x55, so that byte alone does not mark a packet's start.
            for (int k = 0; k < 13; ++k)
                data.push_back(static_cast<uint8_t>(i * 7 + k));
            data.insert(data.end(), idb.begin(), idb.end());
            data.push_back(0x30);
            auto p = packet(kPacketRadioErp1, data, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x3C, 0x00});
            stream.insert(stream.end(), p.begin(), p.end());
        } else {
            std::vector<uint8_t> data = {0x2F, 0x07};
            data.insert(data.end(), idb.begin(), idb.end());
            data.push_back(static_cast<uint8_t>(0x18 | (i % 3)));
            for (int k = 0; k < 26; ++k)
                data.push_back(static_cast<uint8_t>(i * 3 + k));
            auto p = packet(kPacketRadioErp2, data, {0x01, 0x3C});
            stream.insert(stream.end(), p.begin(), p.end());
        }
    }
    std::printf("stream: %zu bytes, 4000 packets, %d rounds\n", stream.size(), rounds);
    bool ok = true;
    // A read of 256 bytes holds several packets; at 7 bytes even a 34-byte packet is spread over
    // at least five reads, and the assembly must carry it across calls.
    for (int readSize : {256, 64, 7}) {
        Tally tally;
        double seconds = run(stream, readSize, rounds, tally);
        double mb = static_cast<double>(stream.size()) * rounds / 1e6;
        std::printf("reads of %3d bytes: %8.1f MB/s  %10.0f packets/s  (%ld packets, %ld with good CRCs)\n", readSize,
                    mb / seconds, static_cast<double>(tally.packets) / seconds, tally.packets, tally.good);
        // One failing read size keeps ok false for the rest, but the remaining figures are still
        // printed before the exit status tells.
        ok = ok && tally.packets == 4000L * rounds && tally.good == tally.packets;
    }
    // CRC alone over the same bytes.
    auto start = std::chrono::steady_clock::now();
    // Printing a bit of the sum below gives the loop a visible result, so it can't be optimised
    // away.
    unsigned sink = 0;
    for (int r = 0; r < rounds; ++r)
        sink += esp3_crc8_block(stream.data(), static_cast<int>(stream.size()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("CRC-8 alone:        %8.1f MB/s  (%u)\n", static_cast<double>(stream.size()) * rounds / 1e6 / seconds,
                sink & 1);
    if (!ok)
        std::printf("FAIL: packets lost or CRCs wrong\n");
    return ok ? 0 : 1;
}
