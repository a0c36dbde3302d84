// esp3dump's pure parts: options, framing with its byte account, the packet
// description by the daemon's decoders, the lines, statistics, input formats.
#include "tools/esp3dump/esp3dump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "telegram/packets.h"
#include "tools/donglesim/donglesim.h"

using namespace esp3dump;
using tw_test::hex_bytes;

namespace {

// Uppercase digits without separators, the same form as the hex strings in the tables, so bytes
// can be compared with expected text directly. No bytes give an empty string.
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Two digits and the terminating NUL that snprintf writes.
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// What a whole stream gives: one entry per frame, "P@offset+skipped" for a
// packet, "H@offset+skipped" for a header error.
struct Framed {
    std::vector<std::string> frames;
    // Kept beside the frames so that a test can read its counters after the last read, including
    // the bytes it still holds.
    Framer framer;
};

// Each inner vector is one call of feed on the same framer, so a packet or header cut between two
// vectors must be completed from the framer's own state. Only offset, skip count and kind are kept
// for comparison, not the frame's bytes.
void frame_reads(Framed& out, const std::vector<std::vector<uint8_t>>& reads)
{
    for (const auto& r : reads)
        out.framer.feed(r.data(), static_cast<int>(r.size()), [&](const Frame& f) {
            out.frames.push_back(std::string(f.headerError ? "H@" : "P@") + std::to_string(f.offset) + "+" +
                                 std::to_string(f.skipped));
        });
}

// The last read is shorter when size does not divide the stream: 10 bytes in reads of 7 give 7 and
// 3. The size must not be 0, since the loop would then never advance.
std::vector<std::vector<uint8_t>> in_reads(const std::vector<uint8_t>& bytes, size_t size)
{
    std::vector<std::vector<uint8_t>> reads;
    for (size_t i = 0; i < bytes.size(); i += size)
        reads.emplace_back(bytes.begin() + static_cast<long>(i),
                           bytes.begin() + static_cast<long>(std::min(bytes.size(), i + size)));
    return reads;
}

}  // namespace

TEST(Esp3dumpOptions, Table)
{
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        bool ok;
        // Matched as a substring, so a message may be worded more fully around it. Rows that parse
        // leave it empty, and it is not looked at.
        std::string error;  // part of the message when not ok
    };
    // clang-format off
    const Row rows[] = {
        {"a device alone", {"/dev/ttyUSB0"}, true, ""},
        {"standard input", {"-"}, true, ""},
        {"help needs no input", {"-h"}, true, ""},
        {"no input", {"--json"}, false, "no input given"},
        {"two inputs", {"a", "b"}, false, "only one input"},
        {"unknown option", {"--frobnicate", "x"}, false, "unknown option --frobnicate"},
        {"a value missing at the end", {"x", "--id"}, false, "option --id needs a value"},
        {"an ID of nine digits", {"--id", "123456789", "x"}, false, "up to 8 hex digits"},
        {"an ID that is no hex", {"--id", "0412G001", "x"}, false, "up to 8 hex digits"},
        {"an ID with 0x and the = form", {"--id=0x0412a001", "x"}, true, ""},
        {"every 0 seconds", {"--every", "0", "x"}, false, "1 to 86400"},
        {"thresholds: six values", {"--thresh", "1,2,3,4,5,6", "x"}, false, "one to five numbers"},
        {"thresholds: 256", {"--thresh", "256", "x"}, false, "one to five numbers"},
        {"thresholds: an empty field", {"--thresh", "5,,1", "x"}, false, "one to five numbers"},
        {"slot 16", {"--slot", "16", "x"}, false, "0..15"},
        {"thresh and slot together", {"--thresh", "5", "--slot", "0", "x"}, false, "cannot be used together"},
        {"root without slot", {"--root", "/tmp/r", "x"}, false, "only used with --slot"},
        {"a flag with a value", {"--json=1", "x"}, false, "takes no value"},
        {"an unknown format", {"--format", "pcap", "x"}, false, "auto, raw, hex or capture"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // A fresh Options for each row keeps the values one row has set from reaching the next,
        // which matters for the rules about options used together.
        Options o;
        std::string error;
        // The parser's message is streamed into the failure text, so a row that is refused
        // unexpectedly shows why.
        EXPECT_EQ(parse_options(row.args, o, error), row.ok) << error;
        if (!row.ok) {
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
        }
    }

    Options o;
    std::string error;
    // An ASSERT, because the checks below read fields that mean something only after a successful
    // parse. The ID uses the = form and the other options the separate form, so both are mixed in
    // one command line.
    ASSERT_TRUE(parse_options({"--id=0x0412a001", "--thresh", "5,9", "--every", "10", "in"}, o, error));
    EXPECT_TRUE(o.hasId);
    EXPECT_EQ(o.id, 0x0412A001u);
    // The parentheses around the array are needed: without them the preprocessor would split the
    // macro's arguments at the commas inside the angle brackets and braces.
    EXPECT_EQ(o.thresh, (std::array<uint8_t, 5>{5, 9, 0, 0, 0}));  // the rest keep the defaults
    EXPECT_TRUE(o.stats);                                          // --every implies --stats
    EXPECT_EQ(o.everySeconds, 10u);
    EXPECT_EQ(o.input, "in");
}

TEST(Esp3dumpFramer, CasesWithByteAccount)
{
    // The sizes follow from the ESP3 frame: 6 bytes of sync and header, then data, optional data
    // and one CRC byte. Here the header says 0007 and 07, so 6 + 7 + 7 + 1 = 21.
    const std::string p1 = "55000707017AF6E0058DF4352001FFFFFFFF5B008C";        // 21 bytes
    // The header says 000A and 07, so 6 + 10 + 7 + 1 = 24. The damaged header below repeats its
    // first five bytes and differs only in the CRC byte, EC in place of EB.
    const std::string p2 = "55000A0701EBA5D8021E09051947330001FFFFFFFF590067";  // 24 bytes
    // A header whose CRC fails, announcing 10 + 7 bytes.
    const std::string badHeader = "55000A0701EC";
    struct Row {
        const char* legend;
        // One hex string per read. Where a row has two strings, the cut between them is the point
        // of the case, so joining them would lose what it tests.
        std::vector<std::string> reads;
        // Offsets count from the start of the stream over all reads, and the number behind the
        // plus is what was skipped since the frame before. With 2 junk bytes, a packet of 21 and 2
        // more junk bytes, the second packet is "P@25+2", as 2 + 21 + 2 = 25.
        std::vector<std::string> frames;
        // A damaged header of 6 bytes is split between both counters: its sync byte counts as 1
        // header error and the other 5 bytes as skipped. A header announcing too much, such as
        // 00FA for 6 + 250 + 1 = 257 bytes, adds nothing to headerErrors, and all 6 bytes count as
        // skipped.
        int64_t skipped, headerErrors;
        // Bytes of an unfinished packet when the reads end. In the row with the cut packet, 20 hex
        // digits of the second one are 10 bytes held.
        int held;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"two packets, nothing skipped", {p1 + p2}, {"P@0+0", "P@21+0"}, 0, 0, 0},
        {"junk before and between packets is skipped and counted",
         {"0102" + p1 + "5599" + p2}, {"P@2+2", "P@25+2"}, 4, 0, 0},
        {"a damaged header is dropped at once: the packet behind it comes through",
         {badHeader + p1}, {"H@0+0", "P@6+5"}, 5, 1, 0},
        {"the damaged header split over reads", {badHeader.substr(0, 6), badHeader.substr(6) + p1},
         {"H@0+0", "P@6+5"}, 5, 1, 0},
        {"a false 0x55 0x00 inside a damaged header: the hunt starts after the false sync byte",
         {"55005500010005700838"}, {"H@0+0", "P@2+1"}, 1, 1, 0},
        {"a header CRC byte of 0x55: the sync byte of the good packet behind it is found",
         {"55000100015500010005700838"}, {"H@0+0", "P@5+4"}, 4, 1, 0},
        {"a damaged header whose false length is already complete is caught too",
         {"5500010005FF" + std::string("0000") + p1}, {"H@0+0", "P@8+7"}, 7, 1, 0},
        {"a packet cut at the end is held, not skipped", {p1 + p2.substr(0, 20)}, {"P@0+0"}, 0, 0, 10},
        {"behind a damaged header a 0x55 at the end of the read is kept: its 0x00 comes with the next read",
         {badHeader + "55", p1.substr(2) + p2}, {"H@0+0", "P@6+5", "P@27+0"}, 5, 1, 0},
        {"a damaged header announcing more than 256 bytes is dropped silently by the assembly",
         {"5500FA0001AA" + p1}, {"P@6+6"}, 6, 0, 0},
        {"a data CRC error is a packet (the description tells); the bytes behind its sync byte are looked at "
         "again and, holding no packet, skipped",
         {p1.substr(0, 40) + "00"}, {"P@0+0"}, 20, 0, 0},
        {"a data byte lost: the packet takes the next one's sync byte as its CRC, and the next one is found",
         {p1.substr(0, 20) + p1.substr(22) + p2}, {"P@0+0", "P@20+19"}, 19, 0, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // A new framer for each row: offsets and counters run over its whole life and would
        // otherwise carry on from the row before.
        Framed got;
        std::vector<std::vector<uint8_t>> reads;
        for (const std::string& r : row.reads)
            reads.push_back(hex_bytes(r));
        frame_reads(got, reads);
        // Besides the kind, this pins each frame's place in the stream, so a packet found one byte
        // too early or too late fails here even when the totals agree.
        EXPECT_EQ(got.frames, row.frames);
        // After a data CRC error only the sync byte stays in the packet account. In that row 21
        // bytes are fed and 20 are skipped, which leaves 1 for packetBytes in the sum below. With
        // the lost byte, 20 + 24 = 44 bytes are fed and 19 skipped, which leaves 1 + 24 = 25.
        EXPECT_EQ(got.framer.skipped(), row.skipped);
        EXPECT_EQ(got.framer.headerErrors(), row.headerErrors);
        EXPECT_EQ(got.framer.held(), row.held);
        // Every byte is in a packet, a dropped sync byte, skipped or held.
        EXPECT_EQ(got.framer.packetBytes() + got.framer.headerErrors() + got.framer.skipped() + got.framer.held(),
                  got.framer.fed());
    }
}

TEST(Esp3dumpFramer, ReadSizesDoNotChangeTheResult)
{
    // Junk, damaged headers and packets: the frames are the same whether the
    // stream comes in one read, in reads of 256, 7 or single bytes.
    std::vector<uint8_t> stream = hex_bytes("0102");
    for (int i = 0; i < 30; ++i) {
        // Payload and sender change with i, so no two packets in the stream are the same.
        auto p = packets::erp1(0xF6, {static_cast<uint8_t>(i)}, 0x01000000u + static_cast<uint32_t>(i), 0x40);
        stream.insert(stream.end(), p.begin(), p.end());
        // True for i = 3, 10, 17 and 24, which gives the 4 header errors expected below. A packet
        // follows each of these headers, since the loop runs on to 29.
        if (i % 7 == 3) {
            auto bad = hex_bytes("55000A0701EC");
            stream.insert(stream.end(), bad.begin(), bad.end());
        }
    }
    Framed whole;
    // The stream in one read is the reference that the chunked runs are compared with, so its
    // counters are checked against known numbers first.
    frame_reads(whole, {stream});
    EXPECT_EQ(whole.framer.packets(), 30);
    EXPECT_EQ(whole.framer.headerErrors(), 4);
    // The 2 junk bytes at the start, and for each of the 4 damaged headers the 5 bytes behind its
    // dropped sync byte: 22 in all.
    EXPECT_EQ(whole.framer.skipped(), 2 + 4 * 5);
    // With single bytes every packet and every damaged header is cut at each possible place. With
    // 7 the cuts move through the packets.
    for (size_t size : {256u, 7u, 1u}) {
        SCOPED_TRACE(size);
        Framed chunked;
        frame_reads(chunked, in_reads(stream, size));
        EXPECT_EQ(chunked.frames, whole.frames);
    }
}

namespace {

// One packet through the decoder with the default thresholds.
Described describe_one(Decoder& decoder, const std::vector<uint8_t>& packet,
                       std::array<uint8_t, 5> thresh = {6, 0, 0, 0, 0}, bool expectVersion = false)
{
    // The frame is built by hand and does not pass through a Framer, so even a packet with a wrong
    // data CRC reaches the decoder exactly as given.
    Frame f;
    // The frame only points into the caller's vector, which has to live until describe returns.
    f.bytes = packet.data();
    f.available = static_cast<int>(packet.size());
    return decoder.describe(f, thresh, expectVersion);
}

// Builds a lamp telegram's payload: the header byte, then the samples at one hex digit each, then
// zeros up to the wanted size. The low three bits of the header are the group, the next two the
// battery and the top bit the evaluate flag, so 0x9A reads as group 2, battery 3, eval 1.
std::vector<uint8_t> lamp_payload(uint8_t header, const std::string& samples, size_t bytes)
{
    std::vector<uint8_t> p = {header};
    auto s = hex_bytes(samples);
    p.insert(p.end(), s.begin(), s.end());
    // Fills up with zero samples, which stand for darkness only where the lamp's threshold is
    // above 0. A size smaller than header and samples would cut the samples off.
    p.resize(bytes, 0);
    return p;
}

}  // namespace

// Walks the text line through the kinds of packet the decoder tells apart. A sample counts as lit
// when it is not below its lamp's threshold, so threshold 0 lights even a sample of 0 and
// threshold 16 darkens even 15.
TEST(Esp3dumpDescribe, LinesTable)
{
    const uint32_t id = 0x0412A001;
    // 25 samples of 15 for lamp 1st, 25 of 0 for lamp 2nd.
    const auto onOff = lamp_payload(0x18, "FFFFFFFFFFFFFFFFFFFFFFFFF0", 27);
    // Two lamps need 1 header byte and 50 samples of half a byte, 26 bytes in all. The 27 bytes
    // used here are enough, while the ERP1 row with its 20 bytes falls short.
    auto badData = packets::erp2(0x2F, 7, id, onOff, 58);
    // Byte 20 lies behind the 6 bytes of sync and header, within the 33 data bytes. The header CRC
    // therefore still holds, and only the data CRC fails.
    badData[20] ^= 0x01;
    struct Row {
        const char* legend;
        std::vector<uint8_t> packet;
        // One threshold per lamp, 1st to 5th. The row for lamp 5th therefore sets the last entry
        // to 6, and with it 11 samples of 0 followed by 14 of 15 become the word 0x0003fff: the
        // first sample is the highest of the 25 bits, and the last 14 are set.
        std::array<uint8_t, 5> thresh;
        // Compared in full, blanks and line end included. The strength is passed to the packet
        // builders as a positive number and printed negative: 58 becomes -58 dBm.
        std::string text;  // after the time column "T"
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"ERP2 lamp sensor, lamps 1st and 2nd: words, states of all five lamps",
         packets::erp2(0x2F, 7, id, onOff, 58), {6, 0, 0, 0, 0},
         "T type 10 ERP2 0412A001 -58 dBm level 3  data  group 0 region 0 battery 3 eval 0"
         "  1st 0x1ffffff  2nd 0x1ffffff  lamps on on -- -- --\n"},
        {"the same with threshold 1 for lamp 2nd: its zero samples are dark",
         packets::erp2(0x2F, 7, id, onOff, 58), {6, 1, 0, 0, 0},
         "T type 10 ERP2 0412A001 -58 dBm level 3  data  group 0 region 0 battery 3 eval 0"
         "  1st 0x1ffffff  2nd 0x0000000  lamps on off -- -- --\n"},
        {"threshold 16 makes every sample of lamp 1st dark",
         packets::erp2(0x2F, 7, id, onOff, 95), {16, 1, 0, 0, 0},
         "T type 10 ERP2 0412A001 -95 dBm level 1  data  group 0 region 0 battery 3 eval 0"
         "  1st 0x0000000  2nd 0x0000000  lamps off off -- -- --\n"},
        {"lamp 5th alone (region 0, group 2), evaluate now: it came on",
         packets::erp2(0x2F, 7, id, lamp_payload(0x9A, "00000000000FFFFFFFFFFFFFF0", 27), 70), {6, 0, 0, 0, 6},
         "T type 10 ERP2 0412A001 -70 dBm level 2  data  group 2 region 0 battery 3 eval 1"
         "  5th 0x0003fff  lamps -- -- -- -- on\n"},
        {"ERP1 direct mode: samples 7 3 0 0 15 against 6,0,0,0,0",
         packets::erp1(0xB2, lamp_payload(0x05, "7300F0", 4), id, 75), {6, 0, 0, 0, 0},
         "T type 1 ERP1 0412A001 -75 dBm level 2  data  group 5 direct region 0 battery 0 eval 0"
         "  samples 7 3 0 0 15  lamps on on on on on\n"},
        {"a layout the evaluation rejects (region 0, group 3)",
         packets::erp2(0x2F, 7, id, lamp_payload(0x03, "", 27), 70), {6, 0, 0, 0, 0},
         "T type 10 ERP2 0412A001 -70 dBm level 2  data  group 3 region 0 battery 0 eval 0"
         "  not evaluated: no lamp layout\n"},
        {"an ERP1 telegram (14 payload bytes; the daemon copies L = 20) cannot carry two lamps",
         packets::erp1(0xB2, lamp_payload(0x00, "", 14), id, 70), {6, 0, 0, 0, 0},
         "T type 1 ERP1 0412A001 -70 dBm level 2  data  group 0 region 0 battery 0 eval 0"
         "  short payload: 20 of 26 bytes\n"},
        {"an ERP2 teach-in", packets::erp2(0x2F, 5, id, hex_bytes("004B405AC81234000000"), 55), {6, 0, 0, 0, 0},
         "T type 10 ERP2 0412A001 -55 dBm level 3  teach-in\n"},
        {"a rocker switch (RORG F6) from a real capture",
         hex_bytes("55000707017AF6E0058DF4352001FFFFFFFF5B008C"), {6, 0, 0, 0, 0},
         "T type 1 ERP1 058DF435 -91 dBm level 1  other RORG F6\n"},
        {"ERP2 with a 32-bit originator and 4BS data (real capture)",
         hex_bytes("55000A020A9B220400CB7600005508BD0129CA"), {6, 0, 0, 0, 0},
         "T type 10 ERP2 0400CB76 -41 dBm level 3  other header 22\n"},
        {"ERP2 with a 48-bit originator names no sender",
         hex_bytes("55000C020AE66200000400CB7608280B8089012BC4"), {6, 0, 0, 0, 0},
         "T type 10 ERP2 -------- -43 dBm level 3  other header 62\n"},
        {"a damaged data byte", badData, {6, 0, 0, 0, 0}, "T type 10 data crc error, 33+2 bytes, dropped\n"},
        {"a response packet", hex_bytes("5500010002650000"), {6, 0, 0, 0, 0}, "T type 2 response, 1+0 bytes\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // A decoder remembers lamp states per sender and most rows share one ID, so a shared
        // decoder would let one row's states show up in another.
        Decoder decoder;
        EXPECT_EQ(packet_text("T", describe_one(decoder, row.packet, row.thresh)), row.text);
    }
}

TEST(Esp3dumpDescribe, LampStatesAreKeptPerSender)
{
    // A word that fits no rule keeps the lamp's previous state, per sender.
    Decoder decoder;
    // This word has to come first: it puts lamp 1st of sender 1 on, and that is the state the
    // undecided word after it falls back to.
    auto on = packets::erp2(0x2F, 7, 1, lamp_payload(0x20, "FFFFFFFFFFFFFFFFFFFFFFFFF0", 15), 60);
    // Runs dark 3, lit 8, dark 1, lit 13: no rule applies.
    auto noise = packets::erp2(0x2F, 7, 1, lamp_payload(0x20, "000FFFFFFFF0FFFFFFFFFFFFF0", 15), 60);
    // The same samples from sender 2, which has sent nothing before. Getting no state here shows
    // that the lamp of sender 1 is not used for it.
    auto noiseOther = packets::erp2(0x2F, 7, 2, lamp_payload(0x20, "000FFFFFFFF0FFFFFFFFFFFFF0", 15), 60);
    EXPECT_EQ(describe_one(decoder, on).lamps[0], kLampOn);
    EXPECT_EQ(describe_one(decoder, noise).lamps[0], kLampOn);
    EXPECT_EQ(describe_one(decoder, noiseOther).lamps[0], kNoState);
}

TEST(Esp3dumpDescribe, TeachInAndVersionAnswer)
{
    Decoder decoder;
    // The second argument separates the two kinds of telegram: 5 gives a teach-in here, 7 gives
    // data in the other tests.
    auto teach = packets::erp2(0x2F, 5, 0x0412A0FF, hex_bytes("004B405AC81234000000"), 55);
    Described d = describe_one(decoder, teach);
    // The channel fields below are only worth reading when the teach-in was decoded, so the test
    // stops here if it was not.
    ASSERT_TRUE(d.teachInShown);
    EXPECT_EQ(d.channel.channelType, 1u);
    // Fields do not keep to byte borders. The payload bytes 12 34 split into 1 for scalemin, 0x23
    // for engmax, which is the 35 in the JSON, and 4 for scalemax.
    EXPECT_EQ(d.channel.engineeringMax, 0x23u);
    // With an empty time and a skip count of 0 the record leaves out both keys, "time" and
    // "skipped". The lamp telegram in the JSON test passes both and shows them.
    EXPECT_EQ(packet_json("", 0, 0, d),
              "{\"record\":\"packet\",\"offset\":0,\"type\":10,\"kind\":\"teach-in\",\"crc\":\"ok\",\"length\":16,"
              "\"optional\":2,\"erp\":2,\"rorg\":\"2F\",\"id\":\"0412A0FF\",\"dbm\":-55,\"level\":3,"
              "\"teachin\":{\"bytes\":\"004B405AC812340000000137F1000000\",\"channel\":1,\"signal\":1,\"value\":1,"
              "\"resolution\":10,\"engmin\":200,\"scalemin\":1,\"engmax\":35,\"scalemax\":4}}");

    // One return code and four fields of 4 bytes each: application version, API version, chip ID
    // and chip version. With the 16 bytes of description added next that makes 1 + 16 + 16 = 33,
    // the length in the expected text.
    std::vector<uint8_t> data = {0, 2, 11, 1, 0, 2, 6, 3, 0, 0x01, 0x9A, 0x0B, 0xC4, 0x45, 0x02, 0, 0};
    // The explicit length of 16 is needed: without it the string would end at the first NUL and
    // the answer would be 9 bytes short.
    for (char c : std::string("TESTAPP\0\0\0\0\0\0\0\0\0", 16))
        data.push_back(static_cast<uint8_t>(c));
    auto answer = packets::esp3(kPacketResponse, data, {});
    // The last argument says that a version answer is awaited. Without it a response is described
    // only by its sizes, as in the last row of the lines table.
    d = describe_one(decoder, answer, {6, 0, 0, 0, 0}, true);
    EXPECT_EQ(packet_text("T", d),
              "T type 2 response, 33+0 bytes\n  detect EnOcean USB dongle\n  APP Version  : 2.11.1.0\n"
              "  API Version  : 2.6.3.0\n  Chip ID      : 019A0BC4\n  Chip Version : 45020000\n"
              "  App desc.    : TESTAPP\n");
    // Changes the return code from 0 to a refusal. The packet is built again from the data rather
    // than patched, so that its data CRC fits and the refusal is reached instead of a CRC error.
    data[0] = 2;
    d = describe_one(decoder, packets::esp3(kPacketResponse, data, {}), {6, 0, 0, 0, 0}, true);
    EXPECT_EQ(packet_text("T", d), "T type 2 response, 33+0 bytes, version answer refused: illegal Return Code:02\n");
}

TEST(Esp3dumpDescribe, JsonOfALampTelegramAndAHeaderError)
{
    Decoder decoder;
    // Carries lamps 1st and 2nd only. The other three have no word in the record and show as 99 in
    // "lamps".
    auto p = packets::erp2(0x2F, 7, 0x0412A001, lamp_payload(0x18, "FFFFFFFFFFFFFFFFFFFFFFFFF0", 27), 58);
    EXPECT_EQ(packet_json("12:00:00.000", 42, 3, describe_one(decoder, p)),
              "{\"record\":\"packet\",\"time\":\"12:00:00.000\",\"offset\":42,\"skipped\":3,\"type\":10,"
              "\"kind\":\"data\",\"crc\":\"ok\",\"length\":33,\"optional\":2,\"erp\":2,\"rorg\":\"2F\","
              "\"id\":\"0412A001\",\"dbm\":-58,\"level\":3,\"layout\":\"sampling\",\"payload\":30,\"group\":0,"
              "\"region\":0,\"battery\":3,\"eval\":0,\"words\":{\"1\":\"0x1ffffff\",\"2\":\"0x1ffffff\"},"
              "\"thresh\":[6,0,0,0,0],\"lamps\":[1,1,99,99,99]}");
    // The lengths in the record come from this header although its CRC is wrong: 000A gives length
    // 10 and 07 gives optional 7.
    auto bad = hex_bytes("55000A0701EC");
    Frame f;
    f.headerError = true;
    f.bytes = bad.data();
    // Sync byte, four header bytes and the header CRC. A header error has no data behind it to
    // describe.
    f.available = 6;
    Described d = decoder.describe(f, {6, 0, 0, 0, 0}, false);
    EXPECT_EQ(packet_json("", 7, 0, d),
              "{\"record\":\"packet\",\"offset\":7,\"type\":1,\"kind\":\"header-error\",\"crc\":\"header\","
              "\"length\":10,\"optional\":7,\"header\":\"55000A0701EC\"}");
    EXPECT_EQ(packet_text("T", d), "T header crc error: 55 00 0A 07 01 EC, sync byte dropped\n");
    EXPECT_EQ(json_string("a\"b\\c\x01\xe9"), "\"a\\\"b\\\\c\\u0001\\u00e9\"");
}

TEST(Esp3dumpStats, MinMeanMaxAndSilence)
{
    Stats s;
    // The arguments are sender, strength as a positive number and time in seconds. The three
    // telegrams at 1.0, 2.5 and 3.0 give intervals of 1.5 and 0.5, so the mean is 1.000.
    s.add(0x0412A001, 60, 1.0);
    s.add(0x0412A001, 50, 2.5);
    s.add(0x0412A001, 70, 3.0);
    // Earlier than the last telegram of the other sender, which does no harm because intervals are
    // taken per sender. The 255 still counts as a telegram but stays out of the dBm figures.
    s.add(0x0412A002, 255, 2.0);  // no dBm
    const SenderStats& a = s.senders().at(0x0412A001);
    EXPECT_EQ(a.telegrams, 3);
    // The sign turns the order round: the largest number added, 70, becomes the minimum of -70.
    EXPECT_EQ(a.dbmMin, -70);
    EXPECT_EQ(a.dbmMax, -50);
    EXPECT_DOUBLE_EQ(a.intervalMin, 0.5);
    EXPECT_DOUBLE_EQ(a.intervalMax, 1.5);
    // Silence is the time passed in minus the sender's last telegram: 10 - 3 = 7 and 10 - 2 = 8.
    // One telegram has no interval, so those columns show a dash.
    EXPECT_EQ(stats_text(s, 10.0),
              "sender    telegrams  dBm min   mean    max  interval s min     mean      max   silent s\n"
              "0412A001          3      -70  -60.0    -50           0.500    1.000    1.500      7.000\n"
              "0412A002          1        -      -      -               -        -        -      8.000\n");
    // Where the table shows dashes, the JSON leaves the keys out, so a reader must expect a record
    // without dBm or interval fields.
    EXPECT_EQ(stats_json(s, 10.0),
              "{\"record\":\"stats\",\"id\":\"0412A001\",\"telegrams\":3,\"dbm_min\":-70,\"dbm_mean\":-60.0,"
              "\"dbm_max\":-50,\"interval_min\":0.500,\"interval_mean\":1.000,\"interval_max\":1.500,"
              "\"silent\":7.000}\n"
              "{\"record\":\"stats\",\"id\":\"0412A002\",\"telegrams\":1,\"silent\":8.000}\n");
    // A time of -1 means that the input carries no times. The telegrams are still counted, but two
    // of them make no interval.
    Stats untimed;
    untimed.add(1, 40, -1);
    untimed.add(1, 40, -1);
    EXPECT_EQ(untimed.senders().at(1).intervals, 0);
    EXPECT_EQ(stats_text(Stats{}, -1), "no telegrams heard\n");
}

TEST(Esp3dumpFormats, DetectionTable)
{
    struct Row {
        const char* legend;
        // Built with an explicit length where the bytes hold a NUL, as a plain literal would end
        // there.
        std::string bytes;
        Format format;
    };
    // clang-format off
    const Row rows[] = {
        {"a raw ESP3 stream", std::string("\x55\x00\x07\x07\x01\x7a", 6), Format::Raw},
        {"a recorded capture with its comments", "# esp3dump capture\n# play\n+0 550007\n", Format::Capture},
        {"a capture without comments", "+1500 55000A", Format::Capture},
        {"hex text with a comment line", "# stream\n5500070701\n", Format::Hex},
        {"hex text with blanks", "  55 00 07\n", Format::Hex},
        {"only comments and blanks", "# nothing\n\n", Format::Raw},
        {"text with a control byte is raw", std::string("55\x01", 3), Format::Raw},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // The format follows from the first line that is neither blank nor a comment: a plus sign
        // means capture, hex digits mean hex. Text without such a line falls back to raw.
        EXPECT_EQ(detect_format(reinterpret_cast<const uint8_t*>(row.bytes.data()), static_cast<int>(row.bytes.size())),
                  row.format);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    // Comments are allowed both on their own line and behind digits, and blanks and line ends
    // between bytes do not matter.
    EXPECT_TRUE(parse_hex_text("# c\n55 00\n0A # tail\n", bytes, error));
    EXPECT_EQ(hex(bytes), "55000A");
    EXPECT_FALSE(parse_hex_text("55 0\n", bytes, error));
    // This message names no line, unlike the one for a bad digit: a byte's two digits may stand on
    // different lines, so an odd count shows only at the end of the text.
    EXPECT_EQ(error, "an odd number of hex digits");
    EXPECT_FALSE(parse_hex_text("55\n5x\n", bytes, error));
    EXPECT_EQ(error, "line 2: not a hex digit: x");
}

TEST(Esp3dumpFormats, CaptureLinesAreWhatTheSimulatorPlays)
{
    // What esp3dump writes, the simulator's replay parser reads back as the
    // same pauses and bytes.
    const std::vector<std::pair<uint32_t, std::string>> reads = {
        {0, "55000707017AF6E0058DF4352001FFFFFFFF5B008C"}, {1500, "5500"}, {20, "0A0701EB"}, {86400000, "FF"}};
    // The preamble goes through both parsers below together with the reads and must not turn into
    // an action or a read of its own.
    std::string text = capture_preamble("/dev/ttyUSB0");
    for (const auto& [pause, bytes] : reads) {
        auto b = hex_bytes(bytes);
        text += capture_line(pause, b.data(), static_cast<int>(b.size()));
    }
    EXPECT_EQ(capture_line(20, hex_bytes("0A0701EB").data(), 4), "+20 0A0701EB\n");
    std::vector<std::string> lines;
    // Relies on every line ending in a line feed. Without the last one, find would return npos,
    // end + 1 would wrap to 0 and the loop would start over.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    donglesim::Parsed played = donglesim::parse_replay(lines);
    ASSERT_TRUE(played.ok()) << played.error;
    std::vector<std::pair<uint32_t, std::string>> got;
    // The replay gives pauses and bytes as separate actions, while the expected list pairs them.
    // The pause is held here until the bytes it precedes arrive.
    uint32_t pause = 0;
    for (const donglesim::Action& a : played.actions) {
        if (a.kind == donglesim::ActionKind::Sleep) {
            pause = a.number;
        } else {
            got.emplace_back(pause, hex(a.bytes));
            // Set back so that bytes without a sleep before them count as pause 0 and do not take
            // over the last pause.
            pause = 0;
        }
    }
    EXPECT_EQ(got, reads);

    std::vector<CaptureRead> captured;
    std::string error;
    ASSERT_TRUE(parse_capture(lines, captured, error)) << error;
    // An ASSERT, because the next check indexes the third entry. Only the four reads count, not
    // the preamble.
    ASSERT_EQ(captured.size(), 4u);
    // The file holds pauses and the parser gives times: 0 + 1500 + 20 = 1520.
    EXPECT_EQ(captured[2].timeMs, 1520u);  // times add up from the start
    EXPECT_FALSE(parse_capture({"+10 5"}, captured, error));
    EXPECT_EQ(error, "line 1: replay bytes need an even number of hex digits");
}

TEST(Esp3dumpFormats, TextIsTakenLineByLineAsItComes)
{
    // Each line's bytes are handed on when its line end arrives, whatever the
    // pieces the text comes in; a line longer than the limit is a damaged
    // line, and the memory held is one line at most.
    const std::string over(kMaxTextLine + 1, '5');
    struct Row {
        const char* legend;
        Format format;
        std::vector<std::string> pieces;  // as the reads bring them
        // After each piece: the reads handed on so far, "MS:HEX" (MS -1 for hex).
        std::vector<std::string> after;
        std::string error;  // "" none
        // It is -1 both for a row without an error and for one whose error comes from finish. The
        // error text tells the two apart.
        int errorPiece;     // the piece whose feed reports the error; -1 the end
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"capture: a line is handed on at its line end, times add up", Format::Capture,
         {"# rec\n+0 5500", "07\n+1500 AB", "\n"}, {"", "0:550007", "0:550007 1500:AB"}, "", -1},
        {"capture: the last line without a line end comes at the end", Format::Capture,
         {"+10 55\n+20 00"}, {"10:55"}, "", -1},
        {"capture: a bad line names its own number", Format::Capture,
         {"+0 55\n", "\n# c\n+10 5\n"}, {"0:55", "0:55"}, "line 4: replay bytes need an even number of hex digits", 1},
        {"capture: a line over the limit is a damaged line, said as it passes the limit", Format::Capture,
         {"+0 55\n+0 ", over, "\n+0 66\n"}, {"0:55", "0:55", "0:55"},
         "line 2: longer than 1048576 bytes", 1},
        {"hex: bytes wait for the flush or 256 bytes, a byte may straddle lines", Format::Hex,
         {"55 0", "0\n0", "A # c\n"}, {"", "", ""}, "", -1},
        {"hex: a line over the limit is a damaged line, said as it passes the limit", Format::Hex,
         {"55\n", over, "\n"}, {"", "", ""}, "line 2: longer than 1048576 bytes", 1},
        {"hex: an odd digit at the end", Format::Hex, {"55 0\n"}, {""}, "an odd number of hex digits", -1},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        TextReader reader(row.format);
        std::string got;
        const TextReader::Sink sink = [&got](const uint8_t* bytes, int count, int64_t ms) {
            got +=
                (got.empty() ? "" : " ") + std::to_string(ms) + ":" + hex(std::vector<uint8_t>(bytes, bytes + count));
            return true;
        };
        std::string error;
        bool ok = true;
        int failedPiece = -1;
        for (std::size_t i = 0; i < row.pieces.size() && ok; ++i) {
            ok = reader.feed(row.pieces[i].data(), row.pieces[i].size(), sink, error);
            // Compared before finish, so the hex rows expect nothing yet: their few bytes are
            // still waiting for a flush or for the 256.
            EXPECT_EQ(got, row.after[i]) << "after piece " << i;
            if (!ok)
                failedPiece = static_cast<int>(i);
        }
        // Finish deals with what no line end has closed, such as a last line without one or a
        // single hex digit left over. It is called only when no piece has failed, so the first
        // error stays the reported one.
        if (ok)
            ok = reader.finish(sink, error);
        EXPECT_EQ(failedPiece, row.errorPiece);
        EXPECT_EQ(ok, row.error.empty());
        EXPECT_EQ(error, row.error);
    }

    // Hex: a flush hands on what has come; a piece of 256 bytes goes at once.
    TextReader reader(Format::Hex);
    std::vector<int> counts;
    const TextReader::Sink sink = [&counts](const uint8_t*, int count, int64_t) {
        counts.push_back(count);
        return true;
    };
    std::string error;
    // 600 digits are 300 bytes: 256 go to the sink during feed, and 300 - 256 = 44 wait for the
    // flush.
    const std::string line = std::string(2 * 300, 'A') + "\n";
    ASSERT_TRUE(reader.feed(line.data(), line.size(), sink, error));
    EXPECT_EQ(counts, std::vector<int>{256});
    ASSERT_TRUE(reader.flush(sink));
    EXPECT_EQ(counts, (std::vector<int>{256, 44}));
    ASSERT_TRUE(reader.finish(sink, error));
    // Nothing was left after the flush, so finish does not call the sink with an empty piece.
    EXPECT_EQ(counts, (std::vector<int>{256, 44}));
}

TEST(Esp3dumpDescribe, PublicPacketsAgreeWithTheirColumns)
{
    // Each public packet alone through framing and description: the CRC
    // verdict, the sender and the dBm byte as the collection lists them.
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/../shared/testdata/esp3/packets.tsv");
    // The fixed path is a second try when the one relative to the source tree does not open. A
    // successful open clears the stream's error state, so the check below then passes.
    if (!in)
        in.open("/work/shared/testdata/esp3/packets.tsv");
    // Without this a missing file would leave the loop with no lines to read.
    ASSERT_TRUE(in.good());
    std::string line;
    std::getline(in, line);  // column names
    int checked = 0, senders = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string packetHex, crcOk, type, description;
        std::getline(fields, packetHex, '\t');
        std::getline(fields, crcOk, '\t');
        std::getline(fields, type, '\t');
        std::getline(fields, description, '\t');
        SCOPED_TRACE(packetHex);
        const std::vector<uint8_t> bytes = hex_bytes(packetHex);
        // Skipped before the counter, so these lines do not help to reach the minimum number of
        // checked packets at the end.
        if (bytes.size() > static_cast<size_t>(kPacketBufferSize))
            continue;  // more than the daemon's buffer: dropped as overlong
        // Both are new for each packet, so bytes held from an incomplete one cannot run into the
        // next.
        Framer framer;
        Decoder decoder;
        std::vector<Described> got;
        framer.feed(bytes.data(), static_cast<int>(bytes.size()), [&](const Frame& f) {
            // Described inside the callback and stored as a result, because the frame only points
            // to its bytes and is not kept.
            got.push_back(decoder.describe(f, {6, 0, 0, 0, 0}, false));
        });
        ++checked;
        if (crcOk == "incomplete") {
            EXPECT_EQ(framer.packets(), 0);
            continue;
        }
        // Needed before front() below, which must not be called on an empty vector.
        ASSERT_FALSE(got.empty());
        // Only the first description is compared. Behind a damaged header or a data CRC error the
        // framer searches the remaining bytes again and may report more, so the count of exactly 1
        // is required only for intact packets.
        const Described& d = got.front();
        if (crcOk == "no:header") {
            EXPECT_EQ(d.kind, Kind::HeaderError);
            continue;
        }
        if (crcOk == "no:data") {
            EXPECT_EQ(d.crc, Esp3Crc::data);
            continue;
        }
        // Catches any verdict in the column that the branches above do not handle, instead of
        // treating it as intact.
        ASSERT_EQ(crcOk, "yes");
        EXPECT_EQ(d.crc, Esp3Crc::ok);
        EXPECT_EQ(got.size(), 1u);
        size_t at = description.find("sender=");
        // "sender=" is 7 characters and an ID of 32 bits is 8 digits, so the next blank is 15
        // behind the start. Senders of another length are left out of the comparison.
        if (at != std::string::npos && description.find(' ', at) - at == 15) {
            ASSERT_TRUE(d.hasId);
            char id[9];
            std::snprintf(id, sizeof id, "%08X", d.id);
            EXPECT_EQ(description.substr(at + 7, 8), id);
            ++senders;
        }
        at = description.find("dBm_byte=0x");
        if (at != std::string::npos) {
            // The digits start 11 characters on, behind "dBm_byte=0x". The description keeps the
            // byte positive: 0x5B is compared as 91, and the minus sign appears only in the
            // output.
            const int32_t byte = static_cast<int32_t>(std::stoul(description.substr(at + 11, 2), nullptr, 16));
            EXPECT_EQ(d.dbm, byte);
        }
    }
    // Lower bounds keep the test from passing on a shortened collection, or when a changed column
    // format makes the sender comparison skip nearly everything.
    EXPECT_GT(checked, 440);
    EXPECT_GT(senders, 400);
}
