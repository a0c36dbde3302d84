// dongleprobe against the dongle simulator: its exit codes and exact lines.
#include <gtest/gtest.h>

#include "link/child_process.h"
#include "link/link.h"
#include "link/link_test_util.h"
#include "support/test_support.h"

using link_test::Child;
using link_test::Simulator;

namespace {

// The last field is built with an explicit length of 16, because a plain literal would end at its
// first NUL. It holds the 7 letters of TESTAPP and 9 NUL bytes, and the probe must print all 16 of
// them before the two line feeds.
const std::string kIdentityLines =
    "Return Code ok! (0)\n"
    "Receive Data Size ok! (0021)\n"
    "Packet Type ok! (02)\n"
    "Header CRC ok!\n"
    "Data CRC ok!\n"
    "\n(detect EnOcean USB dongle)\n"
    "APP Version  : 2.11.1.0\n"
    "API Version  : 2.6.3.0\n"
    "Chip ID      : 019A0BC4\n"
    "Chip Version : 45020000\n"
    "App desc.    : " +
    std::string("TESTAPP\0\0\0\0\0\0\0\0\0", 16) + "\n\n";

}  // namespace

TEST(Dongleprobe, ExitCodesAndLines)
{
    // The data CRC of the simulator's answer as it should be.
    std::vector<uint8_t> answer = link_test::version_answer();
    // Two hex digits and the terminating NUL. The 6 header bytes and 0x21 = 33 data bytes put the
    // data CRC at index 39.
    char goodCrc[3];
    std::snprintf(goodCrc, sizeof goodCrc, "%02x", answer[39]);

    // A row with simulator options gets its own simulator. The code and output are compared
    // exactly, apart from the placeholders @ and ~~, which are filled in at run time.
    struct Row {
        const char* legend;
        std::vector<std::string> simOptions;  // empty: no simulator
        std::string script;
        std::vector<std::string> args;  // "@" stands for the simulator's device
        int code;
        std::string output;  // "@" stands for the device path
    };
    // clang-format off
    const Row rows[] = {
        {"no device argument", {}, "", {}, 1, "arguments Error\r\n"},
        {"a device that does not exist", {}, "", {"/nonexistent/ttyUSB7"}, 2,
         "open_serial dev = /nonexistent/ttyUSB7\nopen_serial Error\r\n"},
        {"a correct answer", {"--answer", "good"}, "", {"@", "ignored"}, 0,
         "open_serial dev = @\n" + kIdentityLines},
        {"a correct answer with a wrong data CRC", {"--answer", "badcrc"}, "", {"@"}, 13,
         "open_serial dev = @\nReturn Code ok! (0)\nReceive Data Size ok! (0021)\nPacket Type ok! (02)\n"
         "data crc error ~~(!=" + std::string(goodCrc) + ")\nEnOcean device is not used.\nComm Error:13\r\n"},
        {"a refusing return code", {"--answer", "badrc"}, "", {"@"}, 13,
         "open_serial dev = @\nillegal Return Code:02\nEnOcean device is not used.\nComm Error:13\r\n"},
        {"a radio telegram before the answer is the first packet", {"--answer", "none"},
         "wait-query\nerp1 F6 30 019A0BC4 30 74\n", {"@"}, 13,
         "open_serial dev = @\nillegal Return Code:f6\nEnOcean device is not used.\nComm Error:13\r\n"},
        {"nothing answers within 5 seconds", {"--answer", "none"}, "", {"@"}, 5,
         "open_serial dev = @\nCommTimeout\r\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // Declared before the simulator and the probe, so that it is destroyed after both of them.
        tw_test::TempRoot root;
        std::unique_ptr<Simulator> sim;
        std::string device;
        if (!row.simOptions.empty()) {
            sim = std::make_unique<Simulator>(root, row.simOptions, row.script);
            ASSERT_TRUE(sim->ready());
            device = sim->link();
        }
        std::vector<std::string> args;
        for (const std::string& a : row.args)
            args.push_back(a == "@" ? device : a);
        Child probe("dongleprobe", args, root.path("/probe.out"), root.path("/probe.err"));
        // 8 seconds leave room for the row in which the probe itself gives up after 5.
        EXPECT_EQ(probe.wait_exit(8000), row.code);

        std::string expected = row.output;
        // Searching for "= @" and replacing at offset 2 swaps the @ and leaves the "= " before it.
        for (size_t at = expected.find("= @"); at != std::string::npos; at = expected.find("= @"))
            expected.replace(at + 2, 1, device);
        std::string got = probe.out();
        // The received wrong CRC is the simulator's choice: any two hex digits (~~) but the right ones.
        size_t wild = expected.find("~~");
        // The offset fits the real output only because the device path is already filled in. If
        // the output is too short, ~~ stays in place and the comparison below fails.
        if (wild != std::string::npos && got.size() > wild + 1) {
            EXPECT_NE(got.substr(wild, 2), std::string(goodCrc));
            expected.replace(wild, 2, got.substr(wild, 2));
        }
        EXPECT_EQ(got, expected);
        // One query per run is expected, also in the rows where the probe gets no answer or
        // rejects it.
        if (sim) {
            EXPECT_EQ(sim->queries(), 1);
        }
    }
}
