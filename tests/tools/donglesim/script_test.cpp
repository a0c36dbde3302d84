// Tests of the simulator's pure parts: script and replay parsing, packets, answers, options.
#include "tools/donglesim/donglesim.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using donglesim::Action;
using donglesim::ActionKind;
using donglesim::AnswerMode;
using tw_test::hex_bytes;

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Keeps a last line that has no line feed. A text that ends in one gets no additional empty
    // line, so "send 55\nend" and "send 55\nend\n" both give two.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// One-line scripts whose single action must come out as given.
struct LineCase {
    const char* legend;
    const char* line;
    // Decides what number holds: the chunk size for a split, milliseconds for sleep, wait-query
    // and hangup, and 0 for a send.
    ActionKind kind;
    // Empty for the kinds that write nothing. For sends it is the whole packet with its CRCs. In
    // the generic-profile row the length byte 0x14 is 1 + 14 + 4 + 1 = 20: type, data, ID and
    // status.
    const char* hex;  // expected bytes
    uint32_t number;
};

// clang-format off
const LineCase kLineCases[] = {
    {"send joins hex words and allows blanks", "send 55 00 0100 05 70 03 09", ActionKind::Send,
     "5500010005700309", 0},
    {"send in lower case", "send 55000100057003 09", ActionKind::Send, "5500010005700309", 0},
    {"packet rebuilds the version query from type 5 and data 03", "packet 5 03 -", ActionKind::Send,
     "5500010005700309", 0},
    {"packet rebuilds a captured version answer", "packet 2 00020B010002060300019F7A59454F0103474154455741594354524C0000000000 -",
     ActionKind::Send, "55002100022600020B010002060300019F7A59454F0103474154455741594354524C00000000003C", 0},
    {"packet with empty data and optional data", "packet 2 - -", ActionKind::Send, "55000000020E00", 0},
    {"packet type 0x0A in hex is ERP2", "packet 0x0A 2F070102ABCD10203040 014B", ActionKind::Send,
     "55000A020A9B2F070102ABCD10203040014BE1", 0},
    {"erp1 rebuilds a captured rocker telegram (dBm 91 = 0x5B)", "erp1 F6 E0 058DF435 20 91", ActionKind::Send,
     "55000707017AF6E0058DF4352001FFFFFFFF5B008C", 0},
    {"erp1 generic-profile data, 14 payload bytes, L = 20, dBm written negative",
     "erp1 B2 0102030405060708090A0B0C0D0E 0102ABCD 00 -75", ActionKind::Send,
     "550014070165B20102030405060708090A0B0C0D0E0102ABCD0001FFFFFFFF4B0092", 0},
    {"erp2 complete data", "erp2 07 0102ABCD 10203040 75", ActionKind::Send,
     "55000A020A9B2F070102ABCD10203040014BE1", 0},
    {"split keeps chunk size and bytes", "split 3 55 00 01 00 05", ActionKind::Split, "5500010005", 3},
    {"sleep in ms", "sleep 250", ActionKind::Sleep, "", 250},
    {"wait-query defaults to 30 s", "wait-query", ActionKind::WaitQuery, "", 30000},
    {"wait-query with its own time-out", "wait-query 1500", ActionKind::WaitQuery, "", 1500},
    {"hangup with its pause", "hangup 800", ActionKind::Hangup, "", 800},
    {"keyword after leading blanks, CR at the end", "  sleep 5\r", ActionKind::Sleep, "", 5},
};
// clang-format on

TEST(DonglesimScript, OneLineActions)
{
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.legend);
        donglesim::Parsed p = donglesim::parse_script({c.line});
        ASSERT_TRUE(p.ok()) << p.error;
        // Stops the test here if the count is wrong, since the checks below index actions[0].
        ASSERT_EQ(p.actions.size(), 1u);
        EXPECT_EQ(p.actions[0].kind, c.kind);
        EXPECT_EQ(p.actions[0].bytes, hex_bytes(c.hex));
        EXPECT_EQ(p.actions[0].number, c.number);
        // Lines are counted from 1, as in the error messages.
        EXPECT_EQ(p.actions[0].line, 1);
    }
}

// The text may have several lines. Comparing just the start of the message pins the line number
// and the command, while the rest of the wording may change.
struct ErrorCase {
    const char* legend;
    const char* text;
    const char* error;  // the start of the message
};

// clang-format off
const ErrorCase kErrorCases[] = {
    {"odd number of hex digits", "send 55 0", "line 1: send"},
    {"not hex", "send 5G", "line 1: send"},
    {"send without bytes", "send", "line 1: send"},
    {"line number counts blanks and comments", "# comment\n\nsend 5\n", "line 3: send"},
    {"split chunk of 0", "split 0 5500", "line 1: split"},
    {"split without bytes", "split 2", "line 1: split"},
    {"packet missing a field", "packet 1 B2", "line 1: packet needs"},
    {"packet type above 255", "packet 256 - -", "line 1: packet type"},
    {"erp1 ID of 7 digits", "erp1 B2 00 0102ABC 00 75", "line 1: erp1 fields"},
    {"erp1 dBm above 255", "erp1 B2 00 0102ABCD 00 256", "line 1: erp1 fields"},
    {"erp2 missing dBm", "erp2 07 0102ABCD 00", "line 1: erp2 needs"},
    {"unknown answer mode", "answer maybe", "line 1: answer"},
    {"sleep not a number", "sleep 1s", "line 1: sleep"},
    {"unknown command", "blink 3", "line 1: unknown command blink"},
    {"end without repeat", "send 55\nend", "line 2: end without repeat"},
    {"repeat without end names its own line", "print a\nrepeat 2\nsend 55\n", "line 2: repeat without end"},
};
// clang-format on

TEST(DonglesimScript, ErrorsNameTheLine)
{
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.legend);
        donglesim::Parsed p = donglesim::parse_script(lines_of(c.text));
        EXPECT_FALSE(p.ok());
        // rfind with position 0 finds the text only at the very start, so this is a prefix test.
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
        // An error must leave no actions at all. In "send 55\nend" the first line is valid, yet
        // its send must not be left over for a caller to run.
        EXPECT_TRUE(p.actions.empty());
    }
}

TEST(DonglesimScript, WholeScriptWithNestedRepeat)
{
    donglesim::Parsed p =
        donglesim::parse_script(lines_of("# start\n"
                                         "wait-query\n"
                                         "answer badcrc\n"
                                         "print  two  blanks kept\n"
                                         "repeat 3\n"
                                         "  repeat 2\n"
                                         "    send 55\n"
                                         "  end\n"
                                         "end\n"
                                         "print\n"));
    ASSERT_TRUE(p.ok()) << p.error;
    const std::vector<ActionKind> kinds{ActionKind::WaitQuery, ActionKind::Answer, ActionKind::Print,
                                        ActionKind::Repeat,    ActionKind::Repeat, ActionKind::Send,
                                        ActionKind::End,       ActionKind::End,    ActionKind::Print};
    // The sizes must agree before the loop and the fixed indices below may be used.
    ASSERT_EQ(p.actions.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(p.actions[i].kind, kinds[i]) << "action " << i;
    EXPECT_EQ(p.actions[1].mode, AnswerMode::BadCrc);
    // Only one blank after the keyword is taken as the separator. The script has two, so the text
    // begins with the second.
    EXPECT_EQ(p.actions[2].text, " two  blanks kept");
    EXPECT_EQ(p.actions[8].text, "");
    // each repeat and its end point at each other
    EXPECT_EQ(p.actions[3].number, 3u);
    EXPECT_EQ(p.actions[3].jump, 7u);
    EXPECT_EQ(p.actions[7].jump, 3u);
    EXPECT_EQ(p.actions[4].jump, 6u);
    EXPECT_EQ(p.actions[6].jump, 4u);
    EXPECT_EQ(p.actions[5].line, 7);
}

// make_flood puts a repeat in front of the template and an end behind it. Every template action
// moves up by one, so the jumps inside it must grow by one too.
TEST(DonglesimScript, FloodWrapsTheTemplateAndShiftsItsJumps)
{
    // On its own the template has its repeat at index 1 and its end at 3. In the flood they stand
    // at 2 and 4, and the 4 actions become 6.
    donglesim::Parsed block = donglesim::parse_script(lines_of("send 01\nrepeat 2\nsend 02\nend\n"));
    ASSERT_TRUE(block.ok());
    std::vector<Action> flood = donglesim::make_flood(1000, block.actions);
    ASSERT_EQ(flood.size(), 6u);
    EXPECT_EQ(flood[0].kind, ActionKind::Repeat);
    EXPECT_EQ(flood[0].number, 1000u);
    // The outer repeat points at the last action, and that end points back to index 0.
    EXPECT_EQ(flood[0].jump, 5u);
    EXPECT_EQ(flood[5].kind, ActionKind::End);
    EXPECT_EQ(flood[5].jump, 0u);
    EXPECT_EQ(flood[2].jump, 4u);  // inner repeat -> inner end
    EXPECT_EQ(flood[4].jump, 2u);
}

TEST(DonglesimReplay, DelaysAndBytes)
{
    donglesim::Parsed p = donglesim::parse_replay(lines_of("# capture\n+0 55 00\n+120 0100 05\n"));
    ASSERT_TRUE(p.ok()) << p.error;
    // Two lines give three actions: a delay of 0 adds no sleep, so only the second line has one
    // before its send.
    ASSERT_EQ(p.actions.size(), 3u);
    EXPECT_EQ(p.actions[0].kind, ActionKind::Send);
    EXPECT_EQ(p.actions[0].bytes, hex_bytes("5500"));
    EXPECT_EQ(p.actions[1].kind, ActionKind::Sleep);
    EXPECT_EQ(p.actions[1].number, 120u);
    EXPECT_EQ(p.actions[2].bytes, hex_bytes("010005"));

    // In turn: no plus sign, a delay that is no number, no bytes, and an odd number of hex digits.
    const char* bad[] = {"120 55", "+x 55", "+5", "+5 5"};
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        donglesim::Parsed b = donglesim::parse_replay({"", line});
        EXPECT_EQ(b.error.rfind("line 2: ", 0), 0u) << b.error;
    }
}

TEST(DonglesimPackets, VersionAnswers)
{
    // The good and badrc answers differ in the return code, 00 against 02, and therefore in the
    // data CRC, C5 against FD. The header CRC stays 26, as the header is the same. The badcrc
    // answer changes just the last byte, from C5 to 3A.
    struct Row {
        const char* legend;
        AnswerMode mode;
        const char* hex;
        // clang-format off
    } rows[] = {
        {"good: 33 data bytes, APP 2.11.1.0, API 2.6.3.0, chip 019A0BC4, TESTAPP", AnswerMode::Good,
         "55002100022600020B010002060300019A0BC44502000054455354415050000000000000000000C5"},
        {"badrc: return code 2, CRCs made anew", AnswerMode::BadRc,
         "55002100022602020B010002060300019A0BC44502000054455354415050000000000000000000FD"},
        {"badlen: five data bytes", AnswerMode::BadLen, "5500050002CE00020B0100D5"},
        {"badcrc: the good answer with a wrong data CRC", AnswerMode::BadCrc,
         "55002100022600020B010002060300019A0BC445020000544553544150500000000000000000003A"},
        {"none: nothing", AnswerMode::None, ""},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(donglesim::version_answer(r.mode), hex_bytes(r.hex));
    }
}

TEST(DonglesimOptions, CommandLines)
{
    // ok is the expected result of parse_options for the row; the stored values are checked
    // separately at the end.
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        bool ok;
        // clang-format off
    } rows[] = {
        {"nothing", {}, true},
        {"every option", {"--answer", "badlen", "--link", "/x/l", "--script", "s", "--replay", "r",
                          "--flood", "10", "t", "--rate", "100", "--baud", "57600", "--exit-after-script"},
         true},
        {"unknown answer mode", {"--answer", "bad"}, false},
        {"value missing", {"--link"}, false},
        {"flood without its file", {"--flood", "10"}, false},
        {"rate not a number", {"--rate", "fast"}, false},
        {"negative baud", {"--baud", "-1"}, false},
        {"unknown option", {"--verbose"}, false},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // Fresh for each row, so that no option or message from an earlier row can affect the
        // result.
        donglesim::Options o;
        std::string error;
        EXPECT_EQ(donglesim::parse_options(r.args, o, error), r.ok) << error;
        // The message must be filled when parsing fails and stay empty when it succeeds.
        EXPECT_EQ(error.empty(), r.ok);
    }
    donglesim::Options o;
    std::string error;
    // --flood takes two values, the count and the template file, so "tpl" belongs to it and is not
    // a stray argument.
    ASSERT_TRUE(donglesim::parse_options(
        {"--answer", "none", "--flood", "7", "tpl", "--rate", "0", "--baud", "57600", "--link", "L"}, o, error));
    EXPECT_EQ(o.answer, AnswerMode::None);
    EXPECT_EQ(o.floodCount, 7u);
    EXPECT_EQ(o.floodFile, "tpl");
    // A rate of 0 given on the command line is accepted and stored as 0, unlike the -1 refused for
    // the baud rate above.
    EXPECT_EQ(o.rate, 0u);
    EXPECT_EQ(o.baud, 57600u);
    EXPECT_EQ(o.link, "L");
    // The flag was not among the arguments, so it must keep its default of false.
    EXPECT_FALSE(o.exitAfterScript);
}

}  // namespace
