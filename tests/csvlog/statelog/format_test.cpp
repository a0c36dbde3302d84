// Tests of the state log's pure formatting: header, records character for
// character, backup names and measurement values.
#include "csvlog/statelog/statelog.h"

#include <gtest/gtest.h>
#include <vector>

#include "csvlog/csvlog_test_util.h"

using csvlog_test::at;

namespace {

// Compares the whole text, so one changed quote, comma, title spelling or final line feed fails.
// The eleven titles stand in the order of a record's fields: time, ID, data, RSSI, battery,
// status, five lamps. Header and record format must therefore change together.
TEST(StateLogFormat, HeaderIsByteOrderMarkAndElevenQuotedTitles)
{
    EXPECT_EQ(state_log_header_text(),
              "\xEF\xBB\xBF\"Time stump\",\"Originator ID\",\"Received data\",\"RSSI\",\"Battery level\","
              "\"Status\",\"Lighting state(1st)\",\"Lighting state(2nd)\",\"Lighting state(3rd)\","
              "\"Lighting state(4th)\",\"Lighting state(5th)\"\n");
}

TEST(StateLogFormat, RecordsCharacterForCharacter)
{
    // Built at run time, so it must outlive the rows, which keep only a pointer to its bytes.
    std::vector<uint8_t> twoLamps(26);
    // The cast keeps the low 8 bits: i = 23 gives 253, i = 24 gives 264 - 256 = 8. The bytes cover
    // leading zeros (00, 0B) as well as values above 0x7F.
    for (int i = 0; i < 26; ++i)
        twoLamps[i] = static_cast<uint8_t>(i * 11);
    std::string twoLampsHex;
    for (uint8_t b : twoLamps) {
        // Two digits and the terminating null.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        twoLampsHex += hex;
    }
    const uint8_t direct[4] = {0x05, 0x91, 0x00, 0xA0};
    std::tm t = at(2019, 7, 1, 8, 30, 5);
    struct Row {
        const char* legend;
        uint32_t orgID;
        const uint8_t* payload;
        // The signal strength is passed as a magnitude and printed with a minus sign: 62 becomes
        // -62, and 255 becomes -255.
        uint8_t length, dbm, battery, status;
        uint8_t lamps[5];
        std::string expected;
        // clang-format off
    } rows[] = {
        {"direct mode: 8 hex digits", 0x0412AB3C, direct, 4, 62, 0, 2, {1, 0, 0, 0, 1},
         "\"2019/07/01 08:30:05\",\"0412AB3C\",\"059100A0\",-62,0,2,1,0,0,0,1\n"},
        {"two lamps: 52 hex digits", 0xFFFFFFFF, twoLamps.data(), 26, 67, 3, 100, {2, 3, 99, 99, 99},
         "\"2019/07/01 08:30:05\",\"FFFFFFFF\",\"" + twoLampsHex + "\",-67,3,100,2,3,99,99,99\n"},
        {"no measurement, no condition yet", 0x00000001, direct, 4, 255, 1, 255, {99, 99, 99, 99, 99},
         "\"2019/07/01 08:30:05\",\"00000001\",\"059100A0\",-255,1,255,99,99,99,99,99\n"},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(format_state_record(t, r.orgID, r.payload, r.length, r.dbm, r.battery, r.status, r.lamps), r.expected)
            << r.legend;
    // Guards the expectation itself: 26 bytes must give 52 digits, or the second row would compare
    // against a wrong text.
    EXPECT_EQ(twoLampsHex.size(), 52u);
}

TEST(StateLogFormat, BackupNameFromTheLastRecordsDate)
{
    EXPECT_EQ(state_log_backup_name(at(2019, 6, 30, 23, 59, 58)), "StateLog_190630.csv");
    EXPECT_EQ(state_log_backup_name(at(2000, 1, 2, 0, 0, 0)), "StateLog_000102.csv");
    // Number 1 gives the plain name, as if no number were passed; from 2 on it is appended without
    // padding. The time of day never enters the name.
    EXPECT_EQ(state_log_backup_name(at(2024, 10, 27, 2, 30, 5), 1), "StateLog_241027.csv");
    EXPECT_EQ(state_log_backup_name(at(2024, 10, 27, 2, 30, 5), 2), "StateLog_241027-2.csv");
    EXPECT_EQ(state_log_backup_name(at(2024, 10, 27, 2, 30, 5), 12), "StateLog_241027-12.csv");
}

// The header byte selects the lamps: the low three bits are the group, bits 5 and 6 the region.
// 0x23 is region 1, group 3, so lamp 4 alone changes; 0x01 is region 0, group 1, so lamps 3 and 4
// change.
TEST(MeasValues, LampsTheTelegramCarries)
{
    // Byte 7 high nibble: 13th sample of the first lamp; byte 19 low nibble:
    // 13th sample of the second lamp.
    auto sampling = [](uint8_t header) {
        std::vector<uint8_t> p(26, 0x00);
        p[0] = header;
        // The two nibbles differ, so reading the wrong half gives 5 instead of 10, or 3 instead of
        // 12 in byte 19.
        p[7] = 0xA5;
        p[19] = 0x3C;
        return p;
    };
    // Five different values show which lamps were kept and in which place.
    MeasValues old{1, 2, 3, 4, 5};
    struct Row {
        const char* legend;
        std::vector<uint8_t> payload;
        MeasValues previous, expected;
        // clang-format off
    } rows[] = {
        {"two lamps, group 1: lamps 3 and 4", sampling(0x01), {}, {0, 0, 10, 12, 0}},
        {"two lamps, group 0: lamps 1 and 2", sampling(0x00), old, {10, 12, 3, 4, 5}},
        {"two lamps, group 2: lamp 5 only", sampling(0x02), old, {1, 2, 3, 4, 10}},
        {"one lamp (region 1), group 3: lamp 4", sampling(0x23), old, {1, 2, 3, 10, 5}},
        {"one lamp (region 2), group 4: lamp 5", sampling(0x44), old, {1, 2, 3, 4, 10}},
        {"region 0 group 3: nothing changes", sampling(0x03), old, old},
        {"region 3: nothing changes", sampling(0x60), old, old},
        {"battery bits do not matter", sampling(0x19), {}, {0, 0, 10, 12, 0}},
        {"direct mode rewrites all five", {0x05, 0x91, 0x2B, 0xA0}, old, {9, 1, 2, 11, 10}},
        {"group 6 counts as direct mode", {0x06, 0x12, 0x34, 0x56}, old, {1, 2, 3, 4, 5}},
        {"short payload: bytes it lacks are not read", {0x01, 0, 0, 0, 0, 0, 0, 0xF0}, old, {1, 2, 15, 4, 5}},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(next_meas_values(r.previous, r.payload.data(), static_cast<uint8_t>(r.payload.size())), r.expected)
            << r.legend;
}

// Parsing fills missing lines with 0 and reduces large numbers to 8 bits: 300 - 256 = 44.
TEST(MeasValues, FileTextBothWays)
{
    EXPECT_EQ(format_meas_text({0, 0, 10, 12, 0}), "0\n0\n10\n12\n0\n");
    struct Row {
        const char* legend;
        const char* text;
        MeasValues values;
        // clang-format off
    } rows[] = {
        {"five lines", "1\n2\n3\n4\n15\n", {1, 2, 3, 4, 15}},
        {"three lines: the rest 0", "7\n8\n9\n", {7, 8, 9, 0, 0}},
        {"no final line feed", "1\n2", {1, 2, 0, 0, 0}},
        {"garbage gives 0, low 8 bits", "x\n300\n", {0, 44, 0, 0, 0}},
        {"empty", "", {0, 0, 0, 0, 0}},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(parse_meas_text(r.text), r.values) << r.legend;
}

}  // namespace
