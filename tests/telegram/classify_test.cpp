// Classification of radio packets, the bounded payload copy, the log data size
// and the teach-in printout.
#include "telegram/telegram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packets.h"
#include "registry/registry.h"
#include "support/test_support.h"

namespace {

using packets::erp1;
using packets::erp2;
using packets::payload;

// Feeds packets built byte by byte to the telegram functions and compares what they return, print
// and learn. The table test sends each packet first through classify_radio_telegram and then
// through proc_radio_telegram, which also prints and keeps IDs from teach-ins. The originator list
// and the transmitter table outlive a test, so the tests that depend on them reset them first.
// Printed text is part of the expected result and is caught with CaptureStdout around the call.
// The remaining tests call the payload copy, the log size and the teach-in printout directly.
constexpr uint32_t kId = 0x0412A3F5;

// The kind, ID and signal strength are checked on classify_radio_telegram, the result and output
// on proc_radio_telegram. The two can differ: the row with ID 0 is classified as Data and still
// prints N/A(2).
struct ClassifyCase {
    const char* legend;
    std::vector<uint8_t> packet;
    TelegramKind kind;
    int result;          // of proc_radio_telegram
    const char* output;  // its whole output (no slot is configured)
    // Counted from the start of the packet, past 6 bytes of header and L bytes of data. ERP1 has
    // the strength 5 bytes into the optional data, ERP2 1 byte: L=20 gives 6+20+5=31, and L=33
    // gives 6+33+1=40.
    int dbmOffset;       // packet byte of the signal strength; 0 none
    uint32_t id = kId;   // the ID taken from an accepted telegram
};

// L is the payload size plus 6: ERP1 adds RORG, a 4-byte ID and a status, ERP2 a header, an
// extended type and the ID. So payload(0x05, 14) makes L=20. The first payload byte holds
// lampGroup in bits 0-2, battery in bits 3-4, rcvRegion in bits 5-6 and evalNow in bit 7: 0xDC is
// 1 10 11 100, that is evalNow, rcvRegion 2, battery 3, lampGroup 4.
std::vector<ClassifyCase> classify_cases()
{
    auto response = packets::esp3(kPacketResponse, {0x00}, {});
    // The lengths next to an accepted one are there to pin the exact match: ERP1 data passes with
    // L=20 but not 19 or 21, and with L=10 but not 9 or 11; the ERP1 teach-in passes with 15 but
    // not 14 or 16.
    return {
        {"ERP1 data L=20 lampGroup 5 (direct mode needs L=10): dropped", erp1(0xB2, payload(0x05, 14), kId, 70),
         TelegramKind::Dropped, -1, "N/A(2)\n", 0},
        {"ERP1 data L=20 lampGroup 0: accepted, signal strength at byte 31", erp1(0xB2, payload(0x00, 14), kId, 0x4B),
         TelegramKind::Data, 0, "", 31},
        {"ERP1 data L=20 lampGroup 4 rcvRegion 1: accepted (the last lamp of a one-lamp cycle)",
         erp1(0xB2, payload(0x24, 14), kId, 0x4B), TelegramKind::Data, 0, "", 31},
        {"ERP1 data L=20 lampGroup 4 rcvRegion 2: accepted", erp1(0xB2, payload(0x44, 14), kId, 0x4B),
         TelegramKind::Data, 0, "", 31},
        {"ERP1 data L=20 lampGroup 4 with evalNow, rcvRegion 2 and battery 3 (0xDC): only bits 0-2 count",
         erp1(0xB2, payload(0xDC, 14), kId, 0x4B), TelegramKind::Data, 0, "", 31},
        {"ERP1 data L=20 lampGroup 4 rcvRegion 0: accepted here, the evaluation rejects it",
         erp1(0xB2, payload(0x04, 14), kId, 0x4B), TelegramKind::Data, 0, "", 31},
        {"ERP1 data L=20 lampGroup 6: dropped", erp1(0xB2, payload(0x06, 14), kId, 70), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 data L=20 lampGroup 7 rcvRegion 1: dropped", erp1(0xB2, payload(0x27, 14), kId, 70),
         TelegramKind::Dropped, -1, "N/A(2)\n", 0},
        {"ERP1 data L=19 lampGroup 0: dropped", erp1(0xB2, payload(0x00, 13), kId, 70), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 data L=21 lampGroup 0: dropped", erp1(0xB2, payload(0x00, 15), kId, 70), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 data L=10 lampGroup 5: accepted", erp1(0xB2, payload(0x05, 4), kId, 0x50), TelegramKind::Data, 0, "",
         21},
        {"ERP1 data L=10 lampGroup 5 rcvRegion 2, battery 3: accepted", erp1(0xB2, payload(0x5D, 4), kId, 0x50),
         TelegramKind::Data, 0, "", 21},
        {"ERP1 data L=10 lampGroup 4: dropped", erp1(0xB2, payload(0x24, 4), kId, 0x50), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 data L=10 lampGroup 6: dropped", erp1(0xB2, payload(0x06, 4), kId, 0x50), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 data L=9 lampGroup 5: dropped", erp1(0xB2, payload(0x05, 3), kId, 0x50), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 data L=11 lampGroup 5: dropped", erp1(0xB2, payload(0x05, 5), kId, 0x50), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 teach-in L=14: dropped", erp1(0xB0, payload(0x00, 8), kId, 0x50), TelegramKind::Dropped, -1, "N/A(2)\n",
         0},
        {"ERP1 teach-in L=16: dropped", erp1(0xB0, payload(0x00, 10), kId, 0x50), TelegramKind::Dropped, -1, "N/A(2)\n",
         0},
        {"ERP1 data L=10 lampGroup 0: dropped", erp1(0xB2, payload(0x00, 4), kId, 0x50), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP1 teach-in L=15: ID learned, not printed, N/A(2), result 1", erp1(0xB0, payload(0x00, 9), kId, 0x50),
         TelegramKind::TeachIn, 1, "N/A(2)\n", 0},
        {"ERP1 RORG 0xA5 (4BS) L=10: dropped", erp1(0xA5, payload(0x05, 4), kId, 0x50), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data L=25 lampGroup 7: accepted whatever its lampGroup", erp2(0x2F, 7, kId, payload(0x07, 19), 0x44),
         TelegramKind::Data, 0, "", 32},
        {"ERP2 data L=33 lampGroup 0: accepted, signal strength at byte 40",
         erp2(0x2F, 7, kId, payload(0x00, 27), 0x5A), TelegramKind::Data, 0, "", 40},
        {"ERP2 data L=33 lampGroup 5: dropped", erp2(0x2F, 7, kId, payload(0x05, 27), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data L=33 lampGroup 4 rcvRegion 2: accepted", erp2(0x2F, 7, kId, payload(0x44, 27), 0x5A),
         TelegramKind::Data, 0, "", 40},
        {"ERP2 data L=33 lampGroup 6: dropped", erp2(0x2F, 7, kId, payload(0x06, 27), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data L=21 lampGroup 4: accepted", erp2(0x2F, 7, kId, payload(0x24, 15), 0x5A), TelegramKind::Data, 0, "",
         28},
        {"ERP2 data L=21 lampGroup 4 rcvRegion 2: accepted", erp2(0x2F, 7, kId, payload(0x44, 15), 0x5A),
         TelegramKind::Data, 0, "", 28},
        {"ERP2 data L=21 lampGroup 5: dropped", erp2(0x2F, 7, kId, payload(0x25, 15), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data L=11 lampGroup 4: dropped", erp2(0x2F, 7, kId, payload(0x24, 5), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data L=11 lampGroup 6: dropped", erp2(0x2F, 7, kId, payload(0x06, 5), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data L=32 lampGroup 5: accepted (only 33, 21 and 11 are tied to a lampGroup)",
         erp2(0x2F, 7, kId, payload(0x05, 26), 0x5A), TelegramKind::Data, 0, "", 39},
        {"ERP2 teach-in L=15: dropped", erp2(0x2F, 5, kId, payload(0x00, 9), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data L=11 lampGroup 5: accepted", erp2(0x2F, 7, kId, payload(0x05, 5), 0x5A), TelegramKind::Data, 0, "",
         18},
        {"ERP2 data L=11 lampGroup 0: dropped", erp2(0x2F, 7, kId, payload(0x00, 5), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 teach-in L=17: dropped, nothing printed", erp2(0x2F, 5, kId, payload(0x00, 11), 0x5A),
         TelegramKind::Dropped, -1, "N/A(2)\n", 0},
        {"ERP2 header 0x2E: dropped", erp2(0x2E, 7, kId, payload(0x00, 19), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 header 0x6F: dropped", erp2(0x6F, 7, kId, payload(0x00, 19), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 extended type 6: dropped", erp2(0x2F, 6, kId, payload(0x00, 19), 0x5A), TelegramKind::Dropped, -1,
         "N/A(2)\n", 0},
        {"ERP2 data from ID 0: classified, but N/A(2) and not handed on", erp2(0x2F, 7, 0, payload(0x00, 19), 0x5A),
         TelegramKind::Data, 0, "N/A(2)\n", 32, 0},
        {"response packet (type 2) in radio reception: N/A(2)", response, TelegramKind::Dropped, -1, "N/A(2)\n", 0},
    };
}

TEST(Classification, TableOfTelegrams)
{
    tw_test::TempRoot root;
    reset_transmitter_table();
    for (const ClassifyCase& c : classify_cases()) {
        SCOPED_TRACE(c.legend);
        // Emptied for each row, so that an ID learned from a teach-in row does not carry over into
        // the rows after it.
        clear_originator_list();
        const int n = static_cast<int>(c.packet.size());
        RadioTelegram t = classify_radio_telegram(c.packet.data(), n);
        EXPECT_EQ(t.kind, c.kind);
        // The ID of a dropped telegram is left unchecked; callers of this table need not fill it
        // in.
        if (c.kind != TelegramKind::Dropped) {
            EXPECT_EQ(t.id, c.id);
        }
        if (c.dbmOffset != 0) {
            // Guards the index in the next check: a wrong offset in the table stops the test
            // instead of reading past the packet.
            ASSERT_LT(c.dbmOffset, n);
            EXPECT_EQ(t.dbm, c.packet[static_cast<size_t>(c.dbmOffset)]);
        }

        tw_test::CaptureStdout out;
        EXPECT_EQ(proc_radio_telegram(c.packet.data(), n), c.result);
        EXPECT_EQ(out.take(), c.output);
    }
}

TEST(Classification, Erp2TeachInIsPrintedAndLearned)
{
    tw_test::TempRoot root;
    clear_originator_list();
    // Ten payload bytes make L=16, the length between the two ERP2 teach-in rows of the table, 15
    // and 17, which are dropped.
    auto packet = erp2(0x2F, 5, kId, {0xFF, 0x80, 0x40, 0x5A, 0xC8, 0x12, 0x34, 0x00, 0x00, 0x00}, 0x5A);
    std::string text;
    // The same teach-in comes twice and text keeps only the second output. The checks below thus
    // show that a known ID is still printed, and the count of 1 that it is not entered again.
    for (int sighting = 0; sighting < 2; ++sighting) {
        tw_test::CaptureStdout out;
        EXPECT_EQ(proc_radio_telegram(packet.data(), static_cast<int>(packet.size())), 1);
        text = out.take();
    }
    // Searching backwards from position 0 can match only there, so this tests the beginning of the
    // text.
    EXPECT_EQ(text.rfind("Generic Profile Teach In Telegram ID: 0412A3F5\n", 0), 0u) << text;
    EXPECT_NE(text.find("Channel Type 1\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 7), "N/A(2)\n");
    uint32_t id = 0;
    ASSERT_EQ(originator_count(), 1);
    ASSERT_TRUE(originator_at(0, id));
    EXPECT_EQ(id, kId);
}

TEST(Classification, FaultyInputIsDropped)
{
    tw_test::TempRoot root;
    auto good = erp2(0x2F, 7, kId, payload(0x00, 19), 0x5A);
    struct Row {
        const char* legend;
        std::vector<uint8_t> bytes;
        // The number of bytes the function is told of, which may be smaller than the vector, as
        // after a reception that stopped early.
        int count;
        const char* output;
    };
    auto badData = good;
    // Byte 10 lies in the ID: the data starts at byte 6 with header and extended type, and the ID
    // takes bytes 8 to 11. The packet header stays intact, so only the data checksum can notice
    // the flipped bit.
    badData[10] ^= 0x01;
    // clang-format off
    std::vector<Row> rows = {
        {"no bytes", good, 0, "N/A(1)\n"},
        {"fewer bytes than the packet claims", good, static_cast<int>(good.size()) - 1, "N/A(1)\n"},
        {"damaged data byte", badData, static_cast<int>(badData.size()), "data crc error\n"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        tw_test::CaptureStdout out;
        EXPECT_EQ(proc_radio_telegram(r.bytes.data(), r.count), -1);
        EXPECT_EQ(out.take(), r.output);
    }
    tw_test::CaptureStdout out;
    // The count claims 10 bytes, so the null pointer has to be noticed by itself and not through
    // the count.
    EXPECT_EQ(proc_radio_telegram(nullptr, 10), -1);
    EXPECT_EQ(out.take(), "N/A(1)\n");
}

// The copy never reads past the packet, whatever L says; the bytes it did not
// carry are zero and it keeps room for the decoders and the state log.
TEST(PayloadCopy, BoundedByThePacket)
{
    struct Row {
        const char* legend;
        std::vector<uint8_t> packet;
        int start;
        // The smaller of L and what the packet still holds from start on, never below 0. For L=33
        // the packet has 6+33+2+1=42 bytes, and 42-12=30 is less than 33. For L=4 it has 13, which
        // leaves 1; for L=2 it has 9 and ends before byte 12, which leaves 0.
        int carried;
    };
    // The data is 2+4+243=249 bytes; with 6 bytes of header and the data CRC that makes 256. From
    // byte 12 on, 244 remain, fewer than L asks for.
    std::vector<uint8_t> longRest(243, 0x5C);  // L = 249, no optional data: 256 bytes in all
    auto longPacket = packets::esp3(kPacketRadioErp2,
                                    [&] {
                                        std::vector<uint8_t> d = {0x2F, 7};
                                        packets::put_id(d, kId);
                                        d.insert(d.end(), longRest.begin(), longRest.end());
                                        return d;
                                    }(),
                                    {});
    // clang-format off
    std::vector<Row> rows = {
        {"ERP1 L=20: 20 bytes from byte 7 (payload, ID, status, sub-telegram)", erp1(0xB2, payload(0x00, 14), kId, 75),
         7, 20},
        {"ERP2 L=33 with 2 optional bytes: up to and including the data CRC, not beyond", erp2(0x2F, 7, kId, payload(0x00, 27), 75),
         12, 30},
        {"ERP2 L=249 in a full 256-byte buffer: 244 bytes, not 249", longPacket, 12, 244},
        {"ERP2 L=4 (ID cut short): only the data CRC lies behind byte 11",
         packets::esp3(kPacketRadioErp2, {0x2F, 7, 1, 2}, {1, 75}), 12, 1},
        {"start behind the packet: nothing to copy", packets::esp3(kPacketRadioErp2, {0x2F, 7}, {}), 12, 0},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        ASSERT_LE(r.packet.size(), 256u);
        // The buffer holds exactly the packet, so a read past it is caught by
        // the sanitizers as well as by the checks.
        std::vector<uint8_t> exact(r.packet);
        std::vector<uint8_t> copy;
        // The packet carries its data length high byte first: 0x00 0xF9 gives 249. It is passed on
        // as claimed, even where the packet has fewer bytes behind start.
        const int L = r.packet[1] << 8 | r.packet[2];
        int carried = copy_payload(exact.data(), static_cast<int>(exact.size()), r.start, L, copy);
        EXPECT_EQ(carried, r.carried);
        // The minimum size holds even when nothing was carried. Both sizes are asserted before the
        // loops, which index copy up to carried.
        ASSERT_GE(copy.size(), static_cast<size_t>(kPayloadRoom));
        ASSERT_GE(copy.size(), static_cast<size_t>(carried));
        for (int i = 0; i < carried; ++i)
            ASSERT_EQ(copy[static_cast<size_t>(i)], r.packet[static_cast<size_t>(r.start + i)]) << i;
        // Runs to the end of the copy, not just to kPayloadRoom, so no byte behind the carried
        // ones may be left unset.
        for (size_t i = static_cast<size_t>(carried); i < copy.size(); ++i)
            ASSERT_EQ(copy[i], 0) << i;
    }
}

// The rows show that lampGroup decides before rcvRegion: 0x67 is 0 11 00 111, and its lampGroup 7
// gives 4 bytes although rcvRegion 3 gives none with lampGroup 0 or 4. Below lampGroup 5 the
// region counts, and battery and evalNow change nothing: 0x81 has rcvRegion 0 and lampGroup 1 and
// gives 26.
TEST(LogDataSize, ByHeader)
{
    struct Row {
        const char* legend;
        uint8_t header;
        int size;
    };
    // clang-format off
    const Row rows[] = {
        {"direct mode (lampGroup 5)", 0x05, 4},
        {"lampGroup 6, battery bits set", 0x1E, 4},
        {"lampGroup 7, rcvRegion 3", 0x67, 4},
        {"rcvRegion 0 lampGroup 0: two lamps", 0x00, 26},
        {"rcvRegion 0 lampGroup 1, evalNow", 0x81, 26},
        {"rcvRegion 0 lampGroup 2: lamp 5th", 0x02, 14},
        {"rcvRegion 0 lampGroup 3: no record", 0x03, 0},
        {"rcvRegion 0 lampGroup 4: no record", 0x04, 0},
        {"rcvRegion 1 lampGroup 0", 0x20, 14},
        {"rcvRegion 2 lampGroup 4", 0x44, 14},
        {"rcvRegion 3 lampGroup 0: no record", 0x60, 0},
        {"rcvRegion 3 lampGroup 4: no record", 0x64, 0},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(get_log_data_size(r.header), r.size) << r.legend;
}

// The channel description starts at byte 2 and its fields cross byte borders: 2 bits channel type,
// 8 signal type, 2 value type, 4 resolution, then 8, 4, 8 and 4 bits for the limits. 40 5A is 01
// 00000001 01 1010, so the types are 1, 1, 1 and the resolution a. C8 12 34 then splits into c8,
// 1, 23 and 4.
TEST(TeachIn, Printout)
{
    struct Row {
        const char* legend;
        // Sixteen bytes in every row: the function gets a bare pointer without a length, and the
        // expected byte line shows all of them.
        std::vector<uint8_t> data;
        const char* lines;  // after the ID and byte lines
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"data channel 40 5A C8 12 34",
         {0xFF, 0x80, 0x40, 0x5A, 0xC8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB},
         "Channel Type 1\nSignal Type 1\nValue Type 1\nResolution a\nEngineering Min c8\nScaling Min 1\n"
         "Engineering Max 23\nScaling Max 4\n"},
        {"channel type 0: nothing more", {0, 0, 0x3F, 0xFF, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Channel Type 0\n"},
        {"enumeration channel shows its resolution", {0, 0, 0xC1, 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "Channel Type 3\nSignal Type 5\nValue Type 2\nResolution b\n"},
        {"flag channel has no resolution", {0, 0, 0x81, 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "Channel Type 2\nSignal Type 5\nValue Type 2\nResolution 0\n"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        tw_test::CaptureStdout out;
        // An ID with leading zeros, to show that it is printed with all eight digits.
        EXPECT_EQ(print_gp_teach_in(0x0000ABCD, r.data.data()), 0);
        std::string bytes;
        for (uint8_t b : r.data) {
            // Room for two digits, the blank and the terminating zero. The blank follows the last
            // byte too, so the expected line ends in a blank before its line feed.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X ", b);
            bytes += hex;
        }
        EXPECT_EQ(out.take(), "Generic Profile Teach In Telegram ID: 0000ABCD\n" + bytes + "\n" + r.lines);
    }
}

}  // namespace
