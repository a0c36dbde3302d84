// ESP3 CRC-8, the command writer and the CRC test of received packets.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "link/link.h"
#include "link/link_test_util.h"
#include "support/test_support.h"

using link_test::hex;
using tw_test::hex_bytes;

// Checks the CRC-8 routines, the packet check built on them and the command writer, from single
// bytes up to whole packets. The CRC values are compared with a bitwise calculation, and
// check_esp_crc is run on hand-made rows and on a table of packets, looking at both its result and
// the line it prints. The writer is tested through a pseudo-terminal and through pipes, where the
// bytes that arrive are compared as hex text. Capturing stdout has to begin before the call whose
// message is checked.
TEST(Esp3Crc, TableAndKnownValues)
{
    EXPECT_EQ(esp3_crc8(0, 0x01), 0x07);
    EXPECT_EQ(esp3_crc8(0, 0xFF), 0xF3);
    // Every table entry is the CRC of its single byte, bit by bit.
    for (int i = 0; i < 256; ++i) {
        // The reference shifts left eight times and XORs 0x07 whenever a set top bit drops out.
        // For 3, six shifts give 0xC0, the seventh 0x87 and the eighth 0x09, the value also
        // expected below.
        uint8_t c = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; ++b)
            c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
        ASSERT_EQ(esp3_crc8(0, static_cast<uint8_t>(i)), c) << i;
    }
    const uint8_t header[4] = {0x00, 0x01, 0x00, 0x05};
    EXPECT_EQ(esp3_crc8_block(header, 4), 0x70);
    const uint8_t code = 3;
    EXPECT_EQ(esp3_crc8_block(&code, 1), 0x09);
    // With no bytes the CRC keeps its start value 0, which is why a packet without data carries
    // the data CRC 00.
    EXPECT_EQ(esp3_crc8_block(nullptr, 0), 0x00);
}

TEST(Esp3Crc, CheckTable)
{
    // The row with the wrong header CRC has a wrong data CRC as well, so its single output line
    // proves that the check stops at the header.
    struct Row {
        const char* legend;
        std::string packet;
        int result;
        const char* output;
    };
    // clang-format off
    const Row rows[] = {
        {"empty data with data CRC 00 passes", "5500000001" "07" "00", 1, ""},
        {"empty data with any other data CRC fails", "5500000001" "07" "01", 0, "data crc error\n"},
        {"wrong header CRC: only the header error, the data CRC is not looked at",
         "5500000001" "08" "01", 0, "header crc error\n"},
        {"correct version query", "55000100057003" "09", 1, ""},
        {"one damaged optional data byte",
         "55000707017AF6E0058DF4352001FFFFFFFF5C008C", 0, "data crc error\n"},
        {"real ERP1 telegram with its optional data", "55000707017AF6E0058DF4352001FFFFFFFF5B008C", 1, ""},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // check_esp_crc gets a pointer and no byte count, so each packet sits at the start of a
        // full-size, zero-filled buffer.
        std::vector<uint8_t> buffer(kPacketBufferSize);
        std::vector<uint8_t> bytes = hex_bytes(row.packet);
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        tw_test::CaptureStdout out;
        EXPECT_EQ(check_esp_crc(buffer.data()), row.result);
        EXPECT_EQ(out.take(), row.output);
    }
}

TEST(Esp3Crc, PublicPacketsAgreeWithTheirCrcColumn)
{
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/../shared/testdata/esp3/packets.tsv");
    // Second place to look when the path below the source directory does not open; a successful
    // open also clears the stream's error state.
    if (!in)
        in.open("/work/shared/testdata/esp3/packets.tsv");
    ASSERT_TRUE(in.good());
    std::string line;
    std::getline(in, line);  // column names
    int checked = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string packetHex, crcOk;
        std::getline(fields, packetHex, '\t');
        std::getline(fields, crcOk, '\t');
        std::vector<uint8_t> bytes = hex_bytes(packetHex);
        // Incomplete packets have no CRC verdict to compare, and a packet longer than the buffer
        // would overrun it in the copy below.
        if (crcOk == "incomplete" || bytes.size() > static_cast<size_t>(kPacketBufferSize))
            continue;
        std::vector<uint8_t> buffer(kPacketBufferSize);
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        tw_test::CaptureStdout out;
        int result = check_esp_crc(buffer.data());
        std::string text = out.take();
        if (crcOk == "yes") {
            EXPECT_EQ(result, 1) << packetHex;
        } else {
            EXPECT_EQ(result, 0) << packetHex;
            // The verdict "no:header" calls for the header message; any other verdict except "yes"
            // must give the data message.
            EXPECT_EQ(text, crcOk == "no:header" ? "header crc error\n" : "data crc error\n") << packetHex;
        }
        ++checked;
    }
    // Guards against passing on a table that is nearly empty or whose rows were mostly skipped.
    EXPECT_GT(checked, 400);
}

TEST(SendEspCommand, VersionQueryOnTheWire)
{
    link_test::Pty pty;
    ASSERT_GE(pty.master, 0);
    int handle = open_serial(pty.slave.c_str());
    ASSERT_GE(handle, 0);
    EXPECT_EQ(send_esp_command(handle, kCommandReadVersion), 1);
    // Sync byte 55, data length 0001, optional length 00, type 05, header CRC 70, then the command
    // 03 and its CRC 09.
    EXPECT_EQ(hex(pty.read_bytes(8, 2000)), "5500010005700309");
    // Nothing more follows.
    EXPECT_TRUE(pty.read_bytes(1, 100).empty());
    close_serial(handle);
}

TEST(SendEspCommand, EachFailingWriteNamesItsStepAndStops)
{
    // A non-blocking pipe with room for exactly k more bytes makes write k+1
    // fail with EAGAIN; what did go out shows that every byte is a write of its own.
    struct Row {
        // Bytes that still fit before a write fails. With 5, the sync byte and four header bytes
        // go out and the header CRC is the first to fail; 1, 2 and 4 all stop inside the header.
        int room;
        const char* message;
    };
    // clang-format off
    const Row rows[] = {
        {0, "fail: send sync byte(%d)\n"},   {1, "fail: send header(%d)\n"},
        {2, "fail: send header(%d)\n"},      {4, "fail: send header(%d)\n"},
        {5, "fail: send crc(header) (%d)\n"}, {6, "fail: send data(%d)\n"},
        {7, "fail: send crc(data) (%d)\n"},
    };
    // clang-format on
    const std::string full = "5500010005700309";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.room);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        // The capacity is asked for, not assumed, because the filler must leave exactly row.room
        // bytes free.
        int capacity = fcntl(fds[1], F_GETPIPE_SZ);
        ASSERT_GT(capacity, 8);
        std::vector<uint8_t> filler(static_cast<size_t>(capacity - row.room), 0xEE);
        ASSERT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

        tw_test::CaptureStdout out;
        EXPECT_EQ(send_esp_command(fds[1], kCommandReadVersion), 0);
        char expected[64];
        // The row's message is a format string; the error number expected in it is EAGAIN, from
        // the full pipe.
        std::snprintf(expected, sizeof expected, row.message, EAGAIN);
        EXPECT_EQ(out.take(), expected);

        std::vector<uint8_t> all(static_cast<size_t>(capacity) + 16);
        ssize_t n = read(fds[0], all.data(), all.size());
        // A full pipe shows that exactly row.room command bytes went in behind the filler.
        ASSERT_EQ(n, capacity);
        // Two hex digits stand for one byte, so room 2 compares with "5500".
        EXPECT_EQ(hex(all.data() + filler.size(), row.room), full.substr(0, 2 * row.room));
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(SendEspCommand, OtherCommandCodeGetsItsDataCrc)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Lengths and type equal those of the version query, so the header CRC stays 70; only the data
    // byte and its CRC change, to 01 and 07.
    EXPECT_EQ(send_esp_command(fds[1], 0x01), 1);
    uint8_t got[8];
    ASSERT_EQ(read(fds[0], got, 8), 8);
    EXPECT_EQ(hex(got, 8),
              "550001000570"
              "01"
              "07");
    close(fds[0]);
    close(fds[1]);
}
