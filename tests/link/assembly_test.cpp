// The packet assembly: how reads of the dongle's byte stream become packets.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "link/link.h"
#include "link/link_test_util.h"
#include "support/test_support.h"

using link_test::hex;
using link_test::make_packet;
using tw_test::hex_bytes;

namespace {

struct Dispatched {
    int read;            // index of the read after which it was handed on
    std::string packet;  // the packet's bytes
    int count;           // the assembled count handed with it
};

struct Collector {
    int read = 0;
    std::vector<Dispatched> out;
};

int collect(const uint8_t* packet, int count, void* context)
{
    auto* c = static_cast<Collector*>(context);
    c->out.push_back({c->read, hex(packet, esp3_packet_length(packet)), count});
    return 0;
}

std::vector<std::vector<uint8_t>> streams()
{
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/../shared/testdata/esp3/streams.txt");
    if (!in)
        in.open("/work/shared/testdata/esp3/streams.txt");
    std::vector<std::vector<uint8_t>> all;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            all.push_back(hex_bytes(line));
    return all;
}

std::vector<std::string> chunked(const std::vector<uint8_t>& bytes, size_t size)
{
    std::vector<std::string> reads;
    for (size_t i = 0; i < bytes.size(); i += size)
        reads.push_back(hex(bytes.data() + i, static_cast<int>(std::min(size, bytes.size() - i))));
    return reads;
}

struct AssemblyCase {
    std::string legend;
    std::vector<std::string> reads;     // hex, one entry per read
    std::vector<std::string> expected;  // "N:HEX": packet handed on after read N; empty: see counts
    int left;                           // bytes assembled at the end
    int dispatched = -1;                // for whole streams: packets handed on
    int valid = -1;                     // for whole streams: of them with correct CRCs
    bool headerTested = false;          // header CRCs tested as in radio reception
    int headerErrors = 0;               // "header crc error" lines printed meanwhile
};

}  // namespace

TEST(Assembly, CasesInOrder)
{
    // Two real ERP1 telegrams without any 0x55 inside them.
    const std::string p1 = "55000707017AF6E0058DF4352001FFFFFFFF5B008C";
    const std::string p2 = "55000A0701EBA5D8021E09051947330001FFFFFFFF590067";
    const std::string p1Tail = p1.substr(2);  // all but the sync byte
    // A packet of exactly 256 bytes: 242 data and 7 optional bytes.
    std::vector<uint8_t> data(242);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0x80 + i % 0x40);
    const std::string p256 = hex(make_packet(kPacketRadioErp1, data, {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0}));
    ASSERT_EQ(p256.size(), 512u);
    const auto s = streams();
    ASSERT_EQ(s.size(), 5u);
    // p1 with a damaged length byte: its header announces 254 bytes.
    const std::string damagedP1 = "5500F0" + p1.substr(6);
    // A damaged header whose bytes hold 0x55 0x00 whose own header is damaged too.
    const std::string falseSyncInside = "55000A5500F007017A";

    // clang-format off
    std::vector<AssemblyCase> cases = {
        // Header CRCs untested, as while the dongle is identified.
        {"two packets in one read are both handed on, in order, after that read",
         {p1 + p2}, {"0:" + p1, "0:" + p2}, 0},
        {"a packet split over two reads is handed on after the second",
         {p1.substr(0, 10), p1.substr(10)}, {"1:" + p1}, 0},
        {"a read of the lone byte 0x55 starts an assembly; the next read is appended untested",
         {"55", p1Tail}, {"1:" + p1}, 0},
        {"a lone byte other than 0x55 is dropped", {"12", p1Tail, p1}, {"2:" + p1}, 0},
        {"garbage before the first 0x55 0x00 is skipped, a 0x55 not followed by 0x00 too",
         {"0102035503" + p1}, {"0:" + p1}, 0},
        {"a read whose only 0x55 is its last byte is dropped as a whole, so the tail is lost",
         {"01020355", p1Tail}, {}, 0},
        {"a packet followed by exactly 0x55 keeps it as the start of the next",
         {p1 + "55", p2.substr(2)}, {"0:" + p1, "1:" + p2}, 0},
        {"a packet followed by one other byte is handed on once and nothing stays",
         {p1 + "12"}, {"0:" + p1}, 0},
        {"a packet followed by garbage and then 0x55 0x00 keeps the bytes from that 0x55 on",
         {p1 + "12345599" + p2.substr(0, 10), p2.substr(10)}, {"0:" + p1, "1:" + p2}, 0},
        {"bytes of the next packet behind a complete one wait for the rest",
         {p1 + p2.substr(0, 10)}, {"0:" + p1}, 5},
        {"a packet of 256 bytes passes unchanged", {p256}, {"0:" + p256}, 0},
        {"a packet of 256 bytes split over reads passes unchanged",
         {p256.substr(0, 200), p256.substr(200)}, {"1:" + p256}, 0},
        {"a partial packet and a full read of 256 bytes: more than the buffer holds, nothing lost",
         {p1.substr(0, 20), p1.substr(20) + p256.substr(0, 2 * (256 - 11)), p256.substr(2 * (256 - 11))},
         {"1:" + p1, "2:" + p256}, 0},
        {"one read longer than the buffer holds three packets", {p1 + p256 + p2},
         {"0:" + p1, "0:" + p256, "0:" + p2}, 0},
        {"a header announcing 257 bytes is dropped and the next 0x55 0x00 is found",
         {"5500FA0001AABBCCDD" + p1}, {"0:" + p1}, 0},
        {"after a lone 0x55 a length of 65535 is dropped at once, not awaited",
         {"55", "FFFF0001020304" + p1}, {"1:" + p1}, 0},
        {"an overlong header with nothing behind it leaves the buffer empty",
         {"5501000001AABBCC"}, {}, 0},
        {"an empty read adds nothing", {"", p1}, {"1:" + p1}, 0},
        {"captured stream with stray bytes, one read: 21 packets, all valid",
         {hex(s[0])}, {}, 0, 21, 21},
        {"the same stream in reads of 256 bytes", chunked(s[0], 256), {}, 0, 21, 21},
        {"the same stream byte by byte", chunked(s[0], 1), {}, 0, 21, 21},
        {"captured stream without junk in reads of 256 bytes: 100 valid", chunked(s[1], 256), {}, 0, 100, 100},
        {"the same stream in reads of 7 bytes", chunked(s[1], 7), {}, 0, 100, 100},
        {"fragments: two bogus short packets are handed on (dropped later by CRC), a header "
         "announcing 341 bytes is dropped, then a sync byte inside the next header announces 85 "
         "bytes that swallow the valid packet (the header CRC is not part of the framing)",
         {hex(s[2])}, {}, 56, 2, 0},
        {"a sync byte inside a header: the 85 bytes it announces are awaited, the packet behind "
         "is part of them", {hex(s[3])}, {}, 10, 0, 0},
        {"a header CRC of 0x55: the bad 8-byte packet is handed on (dropped later by CRC), "
         "the valid one behind it was inside it", {hex(s[4])}, {}, 0, 1, 0},

        // In radio reception each header is tested as soon as its six bytes are there.
        {.legend = "tested: a damaged length at the start of a read (254 bytes announced) is dropped at once, "
                   "the packet behind it is handed on",
         .reads = {damagedP1 + p2}, .expected = {"0:" + p2}, .left = 0, .headerTested = true, .headerErrors = 1},
        {.legend = "untested, the same bytes: the false length swallows the packet behind it",
         .reads = {damagedP1 + p2}, .expected = {}, .left = static_cast<int>((damagedP1 + p2).size() / 2)},
        {.legend = "tested: a damaged header split over two reads inside its six bytes",
         .reads = {damagedP1.substr(0, 6), damagedP1.substr(6) + p2}, .expected = {"1:" + p2}, .left = 0,
         .headerTested = true, .headerErrors = 1},
        {.legend = "tested: a damaged header complete at the end of a read, its packet's rest and the next "
                   "packet in the following read",
         .reads = {damagedP1.substr(0, 12), damagedP1.substr(12) + p2}, .expected = {"1:" + p2}, .left = 0,
         .headerTested = true, .headerErrors = 1},
        {.legend = "tested: a damaged header behind a good packet in the same read",
         .reads = {p1 + damagedP1 + p2}, .expected = {"0:" + p1, "0:" + p2}, .left = 0, .headerTested = true,
         .headerErrors = 1},
        {.legend = "tested: a false 0x55 0x00 inside a damaged header is tested in turn and dropped; the bytes "
                   "behind it are searched again and the packet behind both is handed on",
         .reads = {falseSyncInside + p2}, .expected = {"0:" + p2}, .left = 0, .headerTested = true,
         .headerErrors = 2},
        {.legend = "tested: a good header split after its sixth byte is tested, passes and is completed",
         .reads = {p1.substr(0, 12), p1.substr(12)}, .expected = {"1:" + p1}, .left = 0, .headerTested = true},
        {.legend = "tested: a header announcing 257 bytes is dropped silently as before, however damaged: "
                   "such is noise after a stray lone 0x55",
         .reads = {"5500FA0001AABBCCDD" + p1}, .expected = {"0:" + p1}, .left = 0, .headerTested = true},
        {.legend = "tested: a damaged header with too few bytes behind it waits; nothing is reported yet",
         .reads = {damagedP1.substr(0, 10)}, .expected = {}, .left = 5, .headerTested = true},

        // The public captured streams with headers tested: the good packets handed on.
        {.legend = "tested: captured stream with stray bytes, one read: 21 valid", .reads = {hex(s[0])},
         .expected = {}, .left = 0, .dispatched = 21, .valid = 21, .headerTested = true},
        {.legend = "tested: the same byte by byte", .reads = chunked(s[0], 1), .expected = {}, .left = 0,
         .dispatched = 21, .valid = 21, .headerTested = true},
        {.legend = "tested: captured stream without junk in reads of 256 bytes: 100 valid",
         .reads = chunked(s[1], 256), .expected = {}, .left = 0, .dispatched = 100, .valid = 100,
         .headerTested = true},
        {.legend = "tested: fragments: the damaged headers are dropped as they come, the valid packet is "
                   "handed on; inside the last packet, whose data CRC fails, a false header is found and dropped",
         .reads = {hex(s[2])}, .expected = {}, .left = 0, .dispatched = 4, .valid = 1,
         .headerTested = true, .headerErrors = 7},
        {.legend = "tested: fragments byte by byte", .reads = chunked(s[2], 1), .expected = {},
         .left = 0, .dispatched = 4, .valid = 1, .headerTested = true, .headerErrors = 7},
        {.legend = "tested: a sync byte inside a damaged header: the packet it starts is handed on",
         .reads = {hex(s[3])}, .expected = {}, .left = 0, .dispatched = 1, .valid = 1, .headerTested = true,
         .headerErrors = 1},
        {.legend = "tested: a header CRC of 0x55: the damaged header is dropped, the packet behind it handed on",
         .reads = {hex(s[4])}, .expected = {}, .left = 0, .dispatched = 1, .valid = 1, .headerTested = true,
         .headerErrors = 1},
        {.legend = "tested: the same byte by byte", .reads = chunked(s[4], 1), .expected = {}, .left = 0,
         .dispatched = 1, .valid = 1, .headerTested = true, .headerErrors = 1},
    };
    // clang-format on
    // One byte of p1 lost on the line, at each position: p2 behind it is
    // handed on, whole and byte by byte. Without its sync byte or the 0x00
    // behind it p1 is skipped; another lost header byte fails the header CRC;
    // a packet that lost a data byte takes p2's sync byte as its data
    // CRC, is handed on damaged, and p2 is found inside it.
    const char* fields[] = {"the sync byte",
                            "the data length's high byte",
                            "the data length's low byte",
                            "the optional length",
                            "the packet type",
                            "the header CRC"};
    for (int lost = 0; lost < static_cast<int>(p1.size() / 2); ++lost) {
        const std::string legend = std::string("tested: a byte lost, ") +
                                   (lost < 6    ? fields[lost]
                                    : lost < 13 ? "data byte " + std::to_string(lost - 5)
                                    : lost < 20 ? "optional byte " + std::to_string(lost - 12)
                                                : std::string("the data CRC")) +
                                   ": the next telegram is handed on";
        const std::string damaged = p1.substr(0, 2 * static_cast<size_t>(lost)) + p1.substr(2 * lost + 2);
        const std::vector<uint8_t> bytes = hex_bytes(damaged + p2);
        for (bool byteByByte : {false, true})
            cases.push_back({.legend = legend + (byteByByte ? ", byte by byte" : ", one read"),
                             .reads = byteByByte ? chunked(bytes, 1) : std::vector<std::string>{damaged + p2},
                             .expected = {},
                             .left = 0,
                             .dispatched = lost >= 6 ? 2 : 1,
                             .valid = 1,
                             .headerTested = true,
                             .headerErrors = lost >= 2 && lost < 6 ? 1 : 0});
    }
    cases.push_back({.legend = "untested, as while the dongle is identified: a data byte lost, the damaged packet "
                               "takes the next one's sync byte and the rest of that is skipped",
                     .reads = {p1.substr(0, 16) + p1.substr(18) + p2},
                     .expected = {},
                     .left = 0,
                     .dispatched = 1,
                     .valid = 0});

    for (const AssemblyCase& c : cases) {
        SCOPED_TRACE(c.legend);
        PacketAssembly assembly;
        if (c.headerTested)
            assembly.headerCrcTested = [] { return true; };
        Collector got;
        tw_test::CaptureStdout out;
        for (size_t r = 0; r < c.reads.size(); ++r) {
            got.read = static_cast<int>(r);
            std::vector<uint8_t> bytes = hex_bytes(c.reads[r]);
            ASSERT_EQ(assembly_feed(assembly, bytes.data(), static_cast<int>(bytes.size()), collect, &got), 0);
        }
        const std::string printed = out.take();
        std::string errors;
        for (int i = 0; i < c.headerErrors; ++i)
            errors += "header crc error\n";
        EXPECT_EQ(printed, errors);
        for (const Dispatched& d : got.out) {
            // Invariant of every hand-over: the packet lies whole inside the buffer.
            EXPECT_LE(static_cast<int>(d.packet.size() / 2), d.count);
            EXPECT_LE(d.count, kPacketBufferSize);
        }
        if (c.dispatched < 0) {
            std::vector<std::string> seen;
            for (const Dispatched& d : got.out)
                seen.push_back(std::to_string(d.read) + ":" + d.packet);
            EXPECT_EQ(seen, c.expected);
        } else {
            EXPECT_EQ(static_cast<int>(got.out.size()), c.dispatched);
            int valid = 0;
            for (const Dispatched& d : got.out) {
                std::vector<uint8_t> buffer(kPacketBufferSize);
                std::vector<uint8_t> bytes = hex_bytes(d.packet);
                std::copy(bytes.begin(), bytes.end(), buffer.begin());
                tw_test::CaptureStdout quiet;
                valid += check_esp_crc(buffer.data());
            }
            EXPECT_EQ(valid, c.valid);
        }
        EXPECT_EQ(assembly.count, c.left);
        if (assembly.count > 0) {
            EXPECT_EQ(assembly.buffer[0], 0x55);
        }
    }
}

// Good packets handed on: both CRCs match (counted without printing).
int good_packets(const std::vector<uint8_t>& stream, int readSize, bool headerTested)
{
    PacketAssembly assembly;
    if (headerTested)
        assembly.headerCrcTested = [] { return true; };
    int good = 0;
    auto count_good = [](const uint8_t* p, int, void* context) {
        const int inner = ((p[1] << 8) | p[2]) + p[3];
        if (esp3_crc8_block(p + 1, 4) == p[5] && esp3_crc8_block(p + 6, inner) == p[6 + inner])
            ++*static_cast<int*>(context);
        return 0;
    };
    for (size_t at = 0; at < stream.size(); at += static_cast<size_t>(readSize)) {
        const int n = static_cast<int>(std::min(stream.size() - at, static_cast<size_t>(readSize)));
        assembly_feed(assembly, stream.data() + at, n, count_good, &good);
    }
    return good;
}

TEST(Assembly, CapturedStreamsInReadsOfAnySize)
{
    // With headers tested, the streams whose damaged headers used to swallow
    // their valid packet give it up at every read size, and no stream loses a
    // good packet that the untested assembly handed on. (The stream with stray
    // bytes still loses a few packets at 9 of the 256 read sizes: a stray 0x55
    // that ends a read behind a packet is dropped with the byte before it, as
    // the framing rules say.)
    const auto s = streams();
    ASSERT_EQ(s.size(), 5u);
    const int golden[5] = {-1, 100, 1, 1, 1};  // -1: read-size dependent
    tw_test::CaptureStdout quiet;
    for (size_t k = 0; k < s.size(); ++k) {
        for (int size = 1; size <= kPacketBufferSize; ++size) {
            const int after = good_packets(s[k], size, true);
            EXPECT_GE(after, good_packets(s[k], size, false)) << "stream " << k << ", reads of " << size;
            if (golden[k] >= 0) {
                EXPECT_EQ(after, golden[k]) << "stream " << k << ", reads of " << size;
            }
        }
    }
}

TEST(Assembly, CountHandedOnIncludesBytesAlreadyBehindThePacket)
{
    std::vector<uint8_t> p1 = hex_bytes("55000707017AF6E0058DF4352001FFFFFFFF5B008C");
    std::vector<uint8_t> read = p1;
    read.insert(read.end(), {0x55, 0x00, 0x0A, 0x07});
    PacketAssembly assembly;
    Collector got;
    assembly_feed(assembly, read.data(), static_cast<int>(read.size()), collect, &got);
    ASSERT_EQ(got.out.size(), 1u);
    EXPECT_EQ(got.out[0].count, static_cast<int>(read.size()));
}

TEST(Assembly, RefusingSinkStopsAtThatPacket)
{
    std::vector<uint8_t> read = hex_bytes(
        "55000707017AF6E0058DF4352001FFFFFFFF5B008C"
        "55000A0701EBA5D8021E09051947330001FFFFFFFF590067");
    PacketAssembly assembly;
    int calls = 0;
    auto refuse = [](const uint8_t*, int, void* context) {
        ++*static_cast<int*>(context);
        return -13;
    };
    EXPECT_EQ(assembly_feed(assembly, read.data(), static_cast<int>(read.size()), refuse, &calls), -13);
    EXPECT_EQ(calls, 1);
}

TEST(Assembly, RandomNoiseNeverLeavesTheBuffer)
{
    // Noise rich in 0x55 0x00 pairs and any lengths, in reads of any size: every
    // hand-over lies inside the buffer, and the assembly stays bounded.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        PacketAssembly assembly;
        std::vector<uint8_t> noise(4000);
        for (auto& b : noise) {
            unsigned r = rng() % 8;
            b = r == 0 ? 0x55 : r == 1 ? 0x00 : static_cast<uint8_t>(rng());
        }
        size_t at = 0;
        while (at < noise.size()) {
            size_t n = std::min<size_t>(rng() % 300, noise.size() - at);
            auto check = [](const uint8_t* packet, int count, void*) {
                EXPECT_EQ(packet[0], 0x55);
                EXPECT_LE(esp3_packet_length(packet), count);
                EXPECT_LE(count, kPacketBufferSize);
                return 0;
            };
            assembly_feed(assembly, noise.data() + at, static_cast<int>(n), check, nullptr);
            ASSERT_GE(assembly.count, 0);
            ASSERT_LE(assembly.count, kPacketBufferSize);
            at += n;
        }
    }
}
